// WebRTC requests and signalling from the relay. The connection thread only checks, logs and
// schedules; everything that touches a peer connection runs on the WebRTC loop, one task at a
// time, and reports its end through a future that log_rtc_future watches.

#include <nlohmann/json.hpp>

#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/outbound_messages.h"
#include "agent/core/output.h"
#include "agent/rtc/rtc_capabilities.h"

namespace orvi {

void DesktopAgent::start_rtc_loop() {
  rtc_loop_ = make_rtc_loop();
}

std::shared_ptr<RtcFuture> DesktopAgent::run_rtc_coro(RtcTask task) {
  if (!rtc_loop_) return nullptr;
  auto future = std::make_shared<RtcFuture>();
  rtc_loop_->post([task = std::move(task), future] {
    try {
      task([future](RtcOutcome error) { future->finish(std::move(error)); });
    } catch (const std::exception& e) {
      future->finish(std::string(e.what()));
    } catch (...) {
      future->finish(std::string("unknown error"));
    }
  });
  return future;
}

void DesktopAgent::log_rtc_future(const std::string& action, const std::string& session_id,
                                  const std::shared_ptr<RtcFuture>& future) {
  if (!future) return;
  future->then([this, action, session_id](const RtcOutcome& error) {
    if (!error) return;
    log_line("rtc " + action + " failed session=" + session_id + ": " + *error);
    // The peer connection stays in the table until something closes it, but its video no
    // longer stands in for relay capture.
    mark_rtc_capture_inactive(session_id);
    send_rtc_state(session_id, "failed", "unknown", *error);
  });
}

void DesktopAgent::send_rtc_state(const std::string& session_id, std::string_view state,
                                  std::string_view candidate_type, std::string_view error) {
  send_json(rtc_state_message(session_id, config.device_id, state, candidate_type, error));
}

void DesktopAgent::handle_rtc_request(const nlohmann::json& message) {
  const std::string session_id = text_field(message, "sessionId");
  if (!rtc_loop_) {
    send_rtc_state(session_id, "failed", "unknown", RTC_UNAVAILABLE_CODE);
    return;
  }
  if (!screen_permission_available()) {
    send_rtc_state(session_id, "failed", "unknown", "screen_not_ready");
    send_status();
    return;
  }
  log_line("rtc requested session=" + session_id);
  log_rtc_future("start", session_id, run_rtc_coro([this, message](RtcDone done) {
                   start_rtc_session(message, std::move(done));
                 }));
}

void DesktopAgent::handle_rtc_signal(const nlohmann::json& message) {
  const std::string session_id = text_field(message, "sessionId");
  if (text_field(message, "type") == "rtc-stopped") {
    // At once, not with the queued close: a control-request that follows must find relay
    // capture free again.
    mark_rtc_capture_inactive(session_id);
    close_rtc_session(session_id);
    return;
  }
  if (!rtc_loop_) {
    send_rtc_state(session_id, "failed", "unknown", RTC_UNAVAILABLE_CODE);
    return;
  }
  log_rtc_future("signal", session_id, run_rtc_coro([this, message](RtcDone done) {
                   handle_rtc_signal_async(message, std::move(done));
                 }));
}

void DesktopAgent::start_rtc_session(const nlohmann::json& message, RtcDone done) {
  const std::string session_id = text_field(message, "sessionId");
  if (session_id.empty()) return done(std::nullopt);
  close_rtc_session_async(session_id);
  done(std::string("WebRTC video sessions are not part of this agent yet"));
}

void DesktopAgent::handle_rtc_signal_async(const nlohmann::json& message, RtcDone done) {
  const std::string session_id = text_field(message, "sessionId");
  const auto pc = rtc_sessions_.find(session_id);
  if (!pc) {
    send_rtc_state(session_id, "failed", "unknown", "bad_rtc_session");
    return done(std::nullopt);
  }
  if (text_field(message, "type") == "rtc-offer" && text_field(message, "sdp").empty()) {
    send_rtc_state(session_id, "failed", "unknown", "empty_offer");
    return done(std::nullopt);
  }
  done(std::nullopt);
}

void DesktopAgent::close_rtc_session(const std::string& session_id) {
  if (session_id.empty() || !rtc_loop_) return;
  log_rtc_future("close", session_id, run_rtc_coro([this, session_id](RtcDone done) {
                   close_rtc_session_async(session_id);
                   done(std::nullopt);
                 }));
}

void DesktopAgent::close_all_rtc_sessions() {
  if (!rtc_loop_) return;
  for (const auto& session_id : rtc_sessions_.ids()) close_rtc_session(session_id);
}

void DesktopAgent::close_rtc_session_async(const std::string& session_id) {
  // Removed under rtc_lock, closed outside it: closing waits for the stack.
  if (auto pc = rtc_sessions_.remove(session_id)) pc->close();
}

bool DesktopAgent::rtc_capture_active() const {
  return rtc_sessions_.capture_active();
}

void DesktopAgent::mark_rtc_capture_inactive(const std::string& session_id) {
  rtc_sessions_.unmark_capture(session_id);
}

}  // namespace orvi
