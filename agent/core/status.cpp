// The status payload and the per-connection heartbeat.

#include <chrono>

#include "agent/core/app_info.h"
#include "agent/core/desktop_agent.h"
#include "agent/core/ws_client.h"
#include "agent/platform/platform.h"
#include "agent/platform/thread_name.h"
#include "agent/rtc/rtc_capabilities.h"

namespace orvi {

// Reads capture_enabled and control_enabled as they were last set and probes nothing itself;
// send_status refreshes both flags before calling it.
ordered_json DesktopAgent::base_status(std::string_view type) {
  const bool screen_ok = capture_enabled;
  const bool input_ok = control_enabled;
  const ScreenInfo shown = screen();
  ordered_json status;
  status["type"] = type;
  status["id"] = config.device_id;
  status["verificationCode"] = config.verification_code;
  status["name"] = config.name;
  status["model"] = model_;
  status["platform"] = platform_.name();
  status["osVersion"] = os_version_;
  status["agentVersion"] = AGENT_VERSION;
  status["permissions"] = {{"screenCapture", screen_ok}, {"inputControl", input_ok}};
  status["controlEnabled"] = screen_ok && input_ok;
  status["screen"] = {{"width", shown.width},
                      {"height", shown.height},
                      {"inputWidth", shown.input_width},
                      {"inputHeight", shown.input_height}};
  status["rtcCapabilities"] = rtc_capabilities();
  return status;
}

void DesktopAgent::send_status(std::string_view type) {
  capture_enabled = screen_permission_available();
  control_enabled = input_permission_available();
  send_json(base_status(type));
}

void DesktopAgent::start_heartbeat(std::shared_ptr<WsClient> ws) {
  // Any earlier heartbeat is stopped first, and open_ws_ is set under the lock before the thread
  // starts, so the loop's predicate sees its own connection as the current one.
  stop_heartbeat();
  {
    std::lock_guard lock(state_lock_);
    open_ws_ = ws;
  }
  heartbeat_thread_ = std::thread([this, ws = std::move(ws)] { heartbeat_loop(ws); });
}

void DesktopAgent::stop_heartbeat() {
  {
    std::lock_guard lock(state_lock_);
    open_ws_.reset();
  }
  state_changed_.notify_all();
  // Joining from the heartbeat thread itself would throw, so such a call only clears open_ws_, and
  // the loop returns when it next wakes.
  if (heartbeat_thread_.joinable() && heartbeat_thread_.get_id() != std::this_thread::get_id()) {
    heartbeat_thread_.join();
  }
}

void DesktopAgent::heartbeat_loop(std::shared_ptr<WsClient> ws) {
  set_thread_name("agent::heartbeat");
  const auto interval = std::chrono::duration<double>(timings_.heartbeat_interval_s);
  std::unique_lock lock(state_lock_);
  while (true) {
    // The predicate makes the wait return true as soon as the agent stops or another connection
    // (or none) is current; false means a full interval passed and a heartbeat is due.
    const bool ended =
        state_changed_.wait_for(lock, interval, [&] { return !running || open_ws_ != ws; });
    if (ended) return;
    // The lock is released around the send so that other threads can take state_lock_ meanwhile.
    lock.unlock();
    send_status("heartbeat");
    lock.lock();
  }
}

}  // namespace orvi
