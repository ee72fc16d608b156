#include <string_view>

#include "host/platform/host_platform.h"

namespace orvi::host {

// The stand-in starts with both permissions granted; "--screen-permission=denied" and
// "--input-permission=denied" start it without them, and the request buttons grant them.
std::unique_ptr<PermissionProbes> make_host_permissions(const std::vector<std::string>& args) {
  bool screen = true;
  bool input = true;
  for (std::string_view arg : args) {
    if (arg == "--screen-permission=denied") screen = false;
    if (arg == "--screen-permission=granted") screen = true;
    if (arg == "--input-permission=denied") input = false;
    if (arg == "--input-permission=granted") input = true;
  }
  return std::make_unique<SettablePermissions>(screen, input);
}

}  // namespace orvi::host
