#include <memory>

#include "agent/platform/platform.h"
#include "agent/platform/win/input_win.h"
#include "agent/platform/win/screen_win.h"
#include "agent/platform/win/system_info_win.h"

namespace orvi {
namespace {

// The Windows platform. The macOS privacy calls keep their "not offered" defaults: Windows
// asks no permission to capture or to send input.
class WindowsPlatform : public Platform {
 public:
  std::string name() const override { return "windows"; }
  std::string host_name() const override { return windows_host_name(); }
  std::string os_version() const override { return windows_os_version(); }
  std::string model() const override { return windows_model(); }

  std::unique_ptr<GrabContext> open_screen() const override { return open_gdi_screen(); }
  std::unique_ptr<InputSynthesizer> open_input() const override { return open_win_input(); }
  std::unique_ptr<Clipboard> open_clipboard() const override { return open_win_clipboard(); }
};

}  // namespace

std::unique_ptr<Platform> make_native_platform() {
  return std::make_unique<WindowsPlatform>();
}

}  // namespace orvi
