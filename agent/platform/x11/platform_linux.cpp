#include "agent/platform/platform.h"
#include "agent/platform/posix/system_info_posix.h"
#include "agent/platform/x11/clipboard_x11.h"
#include "agent/platform/x11/input_x11.h"
#include "common/x11/screen_x11.h"
#include "common/x11/x_errors.h"

namespace orvi {
namespace {

// Linux and the other Unix systems with an X display. The desktop conventions and the privacy
// calls are the Platform defaults: nothing here gates capture or input.
class X11Platform : public Platform {
 public:
  // Before any worker opens a display, so that none runs under Xlib's handlers, which end
  // the process.
  X11Platform() { install_x_error_handler(); }

  std::string name() const override {
    std::string system = posix_system_name();
    return system.empty() ? "desktop" : system;
  }
  std::string host_name() const override { return posix_host_name(); }
  std::string os_version() const override { return posix_os_version(); }
  std::string model() const override { return posix_model(); }

  std::unique_ptr<GrabContext> open_screen() const override { return open_x11_screen(); }
  std::unique_ptr<InputSynthesizer> open_input() const override { return open_x11_input(); }
  std::unique_ptr<Clipboard> open_clipboard() const override { return open_x11_clipboard(); }
};

}  // namespace

std::unique_ptr<Platform> make_native_platform() {
  return std::make_unique<X11Platform>();
}

}  // namespace orvi
