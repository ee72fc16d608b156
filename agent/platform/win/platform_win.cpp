#include <memory>

#include "agent/platform/platform.h"
#include "agent/platform/win/input_win.h"
#include "agent/platform/win/screen_win.h"
#include "agent/platform/win/system_info_win.h"

namespace orvi {
namespace {

// The Windows platform. The privacy calls keep their "not offered" defaults: Windows asks no
// permission to capture or to send input.
class WindowsPlatform : public Platform {
 public:
  std::string name() const override { return "windows"; }
  std::string host_name() const override { return windows_host_name(); }
  std::string os_version() const override { return windows_os_version(); }
  std::string model() const override { return windows_model(); }

  std::vector<std::string> back_keys() const override { return {"alt", "left"}; }
  // The Start menu.
  std::vector<std::string> home_keys() const override { return {"win"}; }
  // Windows applications follow a drag that jumps poorly; a few steps (at most 6 ms) help.
  bool smooths_drag_moves() const override { return true; }
  std::string device_label() const override { return "Windows"; }
  ConfigLocation config_location() const override { return ConfigLocation::roaming_app_data; }
  bool reserves_device_file_names() const override { return true; }

  std::unique_ptr<GrabContext> open_screen() const override { return open_gdi_screen(); }
  std::unique_ptr<InputSynthesizer> open_input() const override { return open_win_input(); }
  std::unique_ptr<Clipboard> open_clipboard() const override { return open_win_clipboard(); }
};

}  // namespace

std::unique_ptr<Platform> make_native_platform() {
  return std::make_unique<WindowsPlatform>();
}

}  // namespace orvi
