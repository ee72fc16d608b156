#include "agent/platform/mac/platform_mac.h"

namespace orvi {

std::unique_ptr<Platform> make_native_platform() {
  return make_mac_platform();
}

}  // namespace orvi
