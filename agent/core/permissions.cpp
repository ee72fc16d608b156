#include "agent/core/permissions.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/desktop_agent.h"
#include "agent/platform/platform.h"

namespace orvi {

// The probes run on every status message from several threads; a platform error must end
// up as a "no", never as an exception in a worker.

bool accessibility_permission_available(const Platform& platform) {
  if (!platform.asks_input_permission()) return true;
  try {
    return platform.ax_is_process_trusted().value_or(false);
  } catch (...) {
    return false;
  }
}

bool request_accessibility_permission(const Platform& platform) {
  if (!platform.asks_input_permission()) return true;
  try {
    if (auto trusted = platform.ax_is_process_trusted_with_prompt()) return *trusted;
  } catch (...) {
  }
  return accessibility_permission_available(platform);
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

bool capture_bridge_enabled() {
  return env_flag("ORVI_MAC_CAPTURE_BRIDGE");
}

bool input_bridge_enabled() {
  return env_flag("ORVI_MAC_INPUT_BRIDGE");
}

bool DesktopAgent::input_permission_available() const {
  // Under the input bridge the host app injects for us, so only its trust counts.
  if (platform_.offers_host_bridge() && input_bridge_enabled()) return bridge_input_trusted.load();
  return accessibility_permission_available(platform_);
}

bool DesktopAgent::screen_permission_available() const {
  if (!platform_.asks_screen_permission()) return true;
  if (macos_capture_bridge_enabled()) {
    return bridge_screen_trusted.load();
  }
  try {
    return platform_.preflight_screen_capture().value_or(false);
  } catch (...) {
    return false;
  }
}

}  // namespace orvi
