#include "agent/platform/mac/platform_mac.h"

#include <stdexcept>
#include <utility>

#include "agent/platform/posix/system_info_posix.h"

namespace orvi {
namespace {

// Stands in until the Quartz grab exists, so that capture fails with a readable reason.
class UnavailableScreenGrabber : public ScreenGrabber {
 public:
  std::unique_ptr<GrabContext> open() override { throw unavailable(); }
  std::vector<CaptureArea> list_areas() override { throw unavailable(); }

 private:
  static std::runtime_error unavailable() {
    return std::runtime_error("screen capture is not available yet");
  }
};

class MacPlatform : public Platform {
 public:
  explicit MacPlatform(MacFrameworkPaths paths) : frameworks_(std::move(paths)) {}

  std::string name() const override { return "macos"; }
  std::string host_name() const override { return posix_host_name(); }
  std::string os_version() const override { return posix_os_version(); }
  std::string model() const override { return posix_model(); }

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

  std::unique_ptr<ScreenGrabber> screen_grabber() const override {
    return std::make_unique<UnavailableScreenGrabber>();
  }

 private:
  const MacFrameworks frameworks_;
};

}  // namespace

std::unique_ptr<Platform> make_mac_platform(MacFrameworkPaths paths) {
  return std::make_unique<MacPlatform>(std::move(paths));
}

}  // namespace orvi
