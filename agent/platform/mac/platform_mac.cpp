#include "agent/platform/mac/platform_mac.h"

#include <stdexcept>
#include <utility>

#include "agent/platform/mac/input_mac.h"
#include "agent/platform/mac/quartz_capture.h"
#include "agent/platform/posix/system_info_posix.h"

namespace orvi {
namespace {

class MacPlatform : public Platform {
 public:
  explicit MacPlatform(MacFrameworkPaths paths) : paths_(std::move(paths)), frameworks_(paths_) {}

  std::string name() const override { return "macos"; }
  std::string host_name() const override { return posix_host_name(); }
  std::string os_version() const override { return posix_os_version(); }
  std::string model() const override { return posix_model(); }

  std::vector<std::string> paste_keys() const override { return {"command", "v"}; }
  // Spotlight: the nearest macOS has to a home screen.
  std::vector<std::string> home_keys() const override { return {"command", "space"}; }
  std::string device_label() const override { return "Mac"; }
  ConfigLocation config_location() const override { return ConfigLocation::application_support; }
  bool asks_input_permission() const override { return true; }
  bool asks_screen_permission() const override { return true; }
  bool offers_host_bridge() const override { return true; }

  std::optional<bool> ax_is_process_trusted() const override {
    return frameworks_.ax_is_process_trusted();
  }
  std::optional<bool> ax_is_process_trusted_with_prompt() const override {
    return frameworks_.ax_is_process_trusted_with_prompt();
  }
  std::optional<bool> preflight_screen_capture() const override {
    return frameworks_.preflight_screen_capture();
  }
  std::optional<bool> request_screen_capture() const override {
    return frameworks_.request_screen_capture();
  }

  // The generic facility on macOS is the same main-display grab.
  std::unique_ptr<GrabContext> open_screen() const override {
    if (auto quartz = open_quartz_capture()) return quartz;
    throw std::runtime_error("screen capture is not available: Quartz functions are missing");
  }

  std::unique_ptr<GrabContext> open_quartz_capture() const override {
    return orvi::open_quartz_capture(paths_);
  }

  // Without the host app the agent posts the events itself; nullptr leaves input refused
  // when CoreGraphics lacks the event functions.
  std::unique_ptr<InputSynthesizer> open_input() const override { return open_mac_input(paths_); }

 private:
  const MacFrameworkPaths paths_;
  const MacFrameworks frameworks_;
};

}  // namespace

std::unique_ptr<Platform> make_mac_platform(MacFrameworkPaths paths) {
  return std::make_unique<MacPlatform>(std::move(paths));
}

}  // namespace orvi
