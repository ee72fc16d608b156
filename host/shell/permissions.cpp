// The two privacy permissions: requests, the settings pages, and keeping the agent told.

#include <algorithm>

#include "common/bridge_lines.h"
#include "host/shell/app_delegate.h"

namespace orvi::host {
namespace {

constexpr Millis PERMISSION_SYNC_PERIOD{1500};
constexpr std::string_view SCREEN_ANCHOR = "Privacy_ScreenCapture";
constexpr std::string_view ACCESSIBILITY_ANCHOR = "Privacy_Accessibility";
constexpr std::array<std::string_view, 2> SETTINGS_ADDRESSES{
    "x-apple.systempreferences:com.apple.preference.security?",
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"};

// A URL as the workspace would take it: a scheme, a colon, and no spaces or control bytes.
bool looks_like_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

}  // namespace

std::string privacy_settings_script(std::string_view anchor) {
  // The script is ours alone: the anchor is one of two constants, and anything that could
  // leave the quoted string is refused.
  const bool plain = !anchor.empty() && std::all_of(anchor.begin(), anchor.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  if (!plain) return {};
  std::string script = "tell application \"System Settings\"\n";
  script += "  activate\n";
  script += "  reveal anchor \"" + std::string(anchor) +
            "\" of pane id \"com.apple.preference.security\"\n";
  script += "end tell";
  return script;
}

void AppDelegate::requestScreenPermission() {
  if (permissions_.screen_trusted() || permissions_.request_screen()) {
    statusLabel.set_text("录屏权限已开启，正在刷新服务");
    restartAgent();
    return;
  }
  statusLabel.set_text("录屏权限请求已发起");
}

void AppDelegate::requestAccessibilityPermission() {
  if (permissions_.request_input()) {
    statusLabel.set_text("辅助功能权限已开启，正在刷新服务");
    restartAgent();
    return;
  }
  statusLabel.set_text("辅助功能权限请求已发起");
}

void AppDelegate::openScreenSettings() {
  openPrivacySettings(SCREEN_ANCHOR);
  statusLabel.set_text("已打开录屏权限设置");
}

void AppDelegate::openAccessibilitySettings() {
  openPrivacySettings(ACCESSIBILITY_ANCHOR);
  statusLabel.set_text("已打开辅助功能设置");
}

void AppDelegate::openPrivacySettings(std::string_view anchor) {
  const std::string script = privacy_settings_script(anchor);
  if (script.empty()) return;
  runCommand(settings_.tools.osascript, {"-e", script});
  for (std::string_view address : SETTINGS_ADDRESSES) {
    openSettingsURL(std::string(address) + std::string(anchor));
  }
}

void AppDelegate::openSettingsURL(const std::string& text) {
  if (!looks_like_url(text)) return;
  runCommand(settings_.tools.open_url, {text});
}

void AppDelegate::sendPermissionState(bool force) {
  const bool screen = permissions_.screen_trusted();
  const bool input = permissions_.input_trusted();
  if (!force && lastScreenTrusted == screen && lastInputTrusted == input) return;
  lastScreenTrusted = screen;
  lastInputTrusted = input;
  writeAgentInput(bridge::permission_line(screen, input) + "\n");
}

void AppDelegate::startPermissionSync() {
  if (permissionTimer) permissionTimer->invalidate();
  permissionTimer = scheduler_.every(PERMISSION_SYNC_PERIOD, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sendPermissionState(false);
  });
}

}  // namespace orvi::host
