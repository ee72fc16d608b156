#include "agent/core/desktop_agent.h"

#include <chrono>

#include "agent/core/permissions.h"
#include "agent/core/ws_client.h"

namespace orvi {

DesktopAgent::DesktopAgent(AgentConfig config_in, const Platform& platform, AgentTimings timings)
    : config(std::move(config_in)),
      platform_(platform),
      timings_(std::move(timings)),
      model_(platform.model()),
      os_version_(platform.os_version()),
      frames_(timings_.backpressure_grace_s),
      input_(platform, frames_, running,
             {.enter_fast_frame_mode = [this] { enter_fast_frame_mode(); },
              .send_macos_input_bridge =
                  [this](const nlohmann::json& message, const std::string& action, int x, int y,
                         int x2, int y2, double duration_s, const std::string& button) {
                    send_macos_input_bridge(message, action, x, y, x2, y2, duration_s, button);
                  }}) {
  bridge_screen_trusted = env_flag("ORVI_MAC_SCREEN_TRUSTED");
  bridge_input_trusted = env_flag("ORVI_MAC_INPUT_TRUSTED");
  control_enabled = input_permission_available();
  input_thread_ = std::thread([this] { input_loop(); });
}

DesktopAgent::~DesktopAgent() {
  stop();
  stop_heartbeat();
  capture_worker_.join();
  input_queue.close();
  if (input_thread_.joinable()) input_thread_.join();
}

double DesktopAgent::now() const {
  if (timings_.clock) return timings_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FrameGeometry DesktopAgent::geometry() const {
  return frames_.geometry();
}

void DesktopAgent::publish_geometry(const FrameGeometry& geometry) {
  frames_.publish_geometry(geometry);
}

}  // namespace orvi
