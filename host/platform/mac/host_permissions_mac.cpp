#include "host/platform/host_platform.h"

namespace orvi::host {

// On a Mac the permissions are the system's; no option changes them.
std::unique_ptr<PermissionProbes> make_host_permissions(const std::vector<std::string>&) {
  return make_mac_permission_probes();
}

}  // namespace orvi::host
