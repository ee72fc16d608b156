#include "agent/core/desktop_agent.h"

#include <chrono>

#include "agent/bridge/bridge_input.h"
#include "agent/core/permissions.h"
#include "agent/core/ws_client.h"
#include "common/receive_folder.h"

namespace orvi {
namespace {

AgentSettings with_defaults(AgentSettings settings) {
  if (settings.receive_dir.empty()) settings.receive_dir = receive_folder(home_dir());
  return settings;
}

}  // namespace

DesktopAgent::DesktopAgent(AgentConfig config_in, const Platform& platform, AgentSettings settings)
    : config(std::move(config_in)),
      platform_(platform),
      settings_(with_defaults(std::move(settings))),
      model_(platform.model()),
      os_version_(platform.os_version()),
      frame_schedule_(timings_.frame_interval_s, timings_.drag_frame_interval_s,
                      timings_.early_frame_settle_s),
      frames_(timings_.backpressure_grace_s),
      input_(platform, frames_, running,
             {.enter_fast_frame_mode = [this] { enter_fast_frame_mode(); },
              .send_macos_input_bridge =
                  [this](const nlohmann::json& message, const std::string& action, int x, int y,
                         int x2, int y2, double duration_s, const std::string& button) {
                    send_macos_input_bridge(message, action, x, y, x2, y2, duration_s, button);
                  }}) {
  bridge_screen_trusted = settings_.host_screen_trusted;
  bridge_input_trusted = settings_.host_input_trusted;
  control_enabled = input_permission_available();
  input_thread_ = std::thread([this] { input_loop(); });
  start_bridge_input();
  start_rtc_loop();
}

DesktopAgent::~DesktopAgent() {
  // stop() schedules the closing of every WebRTC session; ending the loop runs those closes
  // before it quits and joins its thread.
  stop();
  // The reader first: it may start a capture worker.
  if (bridge_input_thread.joinable()) bridge_input_thread.join();
  end_rtc_loop();
  stop_heartbeat();
  capture_worker_.join();
  input_queue.close();
  if (input_thread_.joinable()) input_thread_.join();
}

double DesktopAgent::now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FrameGeometry DesktopAgent::geometry() const {
  return frames_.geometry();
}

void DesktopAgent::publish_geometry(const FrameGeometry& geometry) {
  frames_.publish_geometry(geometry);
}

}  // namespace orvi
