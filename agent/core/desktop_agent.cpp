#include "agent/core/desktop_agent.h"

#include "agent/core/permissions.h"
#include "agent/core/ws_client.h"
#include "agent/platform/platform.h"

namespace orvi {

DesktopAgent::DesktopAgent(AgentConfig config_in, const Platform& platform, AgentTimings timings)
    : config(std::move(config_in)),
      platform_(platform),
      timings_(timings),
      model_(platform.model()),
      os_version_(platform.os_version()) {
  bridge_screen_trusted = env_flag("ORVI_MAC_SCREEN_TRUSTED");
  bridge_input_trusted = env_flag("ORVI_MAC_INPUT_TRUSTED");
  control_enabled = input_permission_available();
}

DesktopAgent::~DesktopAgent() {
  stop();
  stop_heartbeat();
}

ScreenInfo DesktopAgent::screen() const {
  std::lock_guard lock(frame_lock_);
  return screen_;
}

}  // namespace orvi
