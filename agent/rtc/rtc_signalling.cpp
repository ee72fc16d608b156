// WebRTC requests and signalling from the relay. The connection thread only checks, logs and
// schedules; everything that touches a peer connection runs on the WebRTC loop, one task at a
// time, and reports its end through a future that log_rtc_future watches.

#include <nlohmann/json.hpp>

#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/outbound_messages.h"
#include "agent/core/output.h"
#include "agent/rtc/rtc_capabilities.h"
#include "agent/rtc/rtc_screen_grab.h"
#include "agent/rtc/rtc_sdp.h"

namespace orvi {

namespace {

// Every live session encodes and sends the screen; more than a few would starve the machine.
constexpr std::size_t RTC_MAX_SESSIONS = 4;

std::string with_candidate_prefix(std::string candidate) {
  if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
  if (candidate.rfind("candidate:", 0) != 0) candidate.insert(0, "candidate:");
  return candidate;
}

}  // namespace

void DesktopAgent::start_rtc_loop() {
  rtc_loop_ = make_rtc_loop();
  if (rtc_loop_) rtc_control_ = std::make_unique<RtcControlWorker>();
}

void DesktopAgent::end_rtc_loop() {
  // Control input first: it may be carrying out a command for a session about to go.
  rtc_control_.reset();
  if (!rtc_loop_) return;
  // Whatever is still open (a session started after the last close_all) ends on the loop,
  // before it quits: a peer's pipeline must not outlive the loop its callbacks post to.
  rtc_loop_->post([this] {
    for (const auto& session_id : rtc_sessions_.ids()) close_rtc_session_async(session_id);
  });
  rtc_loop_.reset();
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
    rtc_session_failed(action, session_id, *error);
  });
}

void DesktopAgent::rtc_session_failed(const std::string& action, const std::string& session_id,
                                      const std::string& error) {
  // Errors of the stack can quote a TURN URI with its credential.
  const std::string text = strip_user_info(error);
  log_line("rtc " + action + " failed session=" + session_id + ": " + text);
  mark_rtc_capture_inactive(session_id);
  send_rtc_state(session_id, "failed", "unknown", text);
  // A session that failed half-way would go on streaming and taking input: it ends here.
  if (action != "close") close_rtc_session(session_id);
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
  if (rtc_sessions_.size() >= RTC_MAX_SESSIONS) {
    send_rtc_state(session_id, "failed", "unknown", "too_many_rtc_sessions");
    return done(std::nullopt);
  }
  suppress_relay_capture_for_rtc(session_id);
  const std::vector<RtcIceServer> ice = parse_ice_servers(message);

  // The callbacks are made before the peer they belong to; they find it through this cell.
  auto self = std::make_shared<std::weak_ptr<RtcPeer>>();
  auto current = [this, session_id, self]() -> std::shared_ptr<RtcPeer> {
    auto pc = self->lock();
    // A session that was closed or replaced speaks no more.
    return pc && rtc_sessions_.find(session_id) == pc ? pc : nullptr;
  };
  RtcPeerEvents events;
  events.on_local_candidate = [this, session_id, current](int mline, const std::string& mid,
                                                          const std::string& candidate) {
    if (candidate.empty() || !current()) return;
    send_json(rtc_ice_candidate_message(session_id, config.device_id,
                                        with_candidate_prefix(candidate), mid, mline));
  };
  events.on_connection_state = [this, session_id, current](const std::string& state,
                                                           const std::string& candidate_type) {
    if (!current()) return;
    send_rtc_state(session_id, state, candidate_type);
    if (state == "failed" || state == "closed") close_rtc_session_async(session_id);
  };
  events.on_dtls_connected = [this, session_id, current](const std::string& pem) {
    // On a thread of the stack: the verdict is set here, the closing goes to the loop.
    const auto pc = current();
    if (!pc) return;
    const std::string shown = certificate_fingerprint(pem, pc->fingerprint_hash);
    if (!shown.empty() && shown == pc->fingerprint_digest) {
      pc->dtls_verified = true;
      return;
    }
    // Anyone who can reach the ports could have answered: only the peer that made the
    // offer the controller sent may see the screen or send input.
    run_rtc_coro([this, session_id, current](RtcDone done) {
      if (current()) {
        log_line("rtc dtls fingerprint mismatch session=" + session_id);
        mark_rtc_capture_inactive(session_id);
        send_rtc_state(session_id, "failed", "unknown", "dtls_fingerprint_mismatch");
        close_rtc_session_async(session_id);
      }
      done(std::nullopt);
    });
  };
  events.on_control_message = [this, session_id, self](std::string text) {
    // From a thread of the stack: only queued here.
    if (!rtc_control_) return;
    rtc_control_->push([this, session_id, pc = *self, text = std::move(text)] {
      handle_rtc_control_message(session_id, pc.lock(), text);
    });
  };
  events.on_error = [this, session_id, current](const std::string& error) {
    if (current()) rtc_session_failed("stream", session_id, error);
  };
  auto screen = std::make_shared<RtcScreenGrab>(platform_);
  RtcGrab grab = [this, screen](bool even_sides) {
    const ImageView image = capture_image_for_rtc(*screen, even_sides);
    return RtcGrabbed{image.data, image.width, image.height, image.stride};
  };
  auto pc = make_rtc_peer(*rtc_loop_, ice, RTC_TARGET_FPS, std::move(grab), std::move(events));
  *self = pc;
  rtc_sessions_.store(session_id, {pc});
  send_rtc_state(session_id, "checking");
  done(std::nullopt);
}

void DesktopAgent::handle_rtc_signal_async(const nlohmann::json& message, RtcDone done) {
  const std::string session_id = text_field(message, "sessionId");
  const auto pc = rtc_sessions_.find(session_id);
  if (!pc) {
    send_rtc_state(session_id, "failed", "unknown", "bad_rtc_session");
    return done(std::nullopt);
  }
  if (text_field(message, "type") == "rtc-offer") {
    const std::string sdp = text_field(message, "sdp");
    if (sdp.empty()) {
      send_rtc_state(session_id, "failed", "unknown", "empty_offer");
      return done(std::nullopt);
    }
    const DtlsFingerprint fingerprint = offer_fingerprint(sdp);
    pc->fingerprint_hash = fingerprint.hash;
    pc->fingerprint_digest = fingerprint.digest;
    pc->answer(sdp, [this, session_id, pc, done](std::optional<std::string> error,
                                                 const std::string& answer_sdp) {
      if (error) return done(std::move(error));
      if (rtc_sessions_.find(session_id) == pc) {
        send_json(rtc_answer_message(session_id, config.device_id, answer_sdp));
      }
      done(std::nullopt);
    });
    return;
  }
  const auto it = message.find("candidate");
  const auto candidate =
      parse_remote_ice_candidate(it == message.end() ? nlohmann::json::object() : *it);
  if (candidate)
    pc->add_ice_candidate(candidate->sdp_mid, candidate->sdp_mline_index, candidate->candidate);
  done(std::nullopt);
}

void DesktopAgent::handle_rtc_control_message(const std::string& session_id,
                                              const std::shared_ptr<RtcPeer>& pc,
                                              const std::string& text) {
  // Input only from a peer that proved to be the one the controller offered, and only while
  // its session lives.
  if (!pc || !pc->dtls_verified || rtc_sessions_.find(session_id) != pc) return;
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || text_field(message, "type") != "input") return;
  message["sessionId"] = session_id;
  bool ok = true;
  std::string error;
  try {
    handle_input(message);
  } catch (const std::exception& e) {
    ok = false;
    error = e.what();
  } catch (...) {
    ok = false;
    error = "unknown error";
  }
  control_enabled = ok;
  if (ok && asks_early_frame(message)) pc->ask_early_frame(timings_.early_frame_settle_s);
  const auto reply = input_result_message(session_id, text_field(message, "inputId"),
                                          text_field(message, "action"), ok, error);
  pc->send_control(reply.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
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
