#include "agent/platform/platform.h"
#include "agent/platform/posix/system_info_posix.h"
#include "agent/platform/x11/screen_x11.h"

namespace orvi {
namespace {

// Linux and the other Unix systems with an X display. The macOS privacy calls keep the
// Platform defaults: nothing here gates capture or input.
class X11Platform : public Platform {
 public:
  std::string name() const override {
    std::string system = posix_system_name();
    return system.empty() ? "desktop" : system;
  }
  std::string host_name() const override { return posix_host_name(); }
  std::string os_version() const override { return posix_os_version(); }
  std::string model() const override { return posix_model(); }

  std::unique_ptr<GrabContext> open_screen() const override { return open_x11_screen(); }
};

}  // namespace

std::unique_ptr<Platform> make_native_platform() {
  return std::make_unique<X11Platform>();
}

}  // namespace orvi
