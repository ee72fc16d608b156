/*
 * Serves one controller's WebSocket at the relay: on_open starts a login timer, login asks
 * SharedState to admit the controller with its hello-controller, and after admission on_text sorts
 * each message and hands it to SharedState for the device, while offer_frame receives the device's
 * frames and paces them out to this controller. When admission answers that the device lives on
 * another relay instance, hop opens a ClusterLink and from then on raw messages pass both ways
 * unparsed. The flags admitted_, gone_, hop_ and hop_admitted_ are shared by every callback. Once
 * gone_ is set, later input is ignored and only on_closed still tears down the hop.
 */
#include "relay/controller_session.h"

#include "common/latency_trace.h"
#include "relay/admission_guard.h"
#include "relay/cluster.h"
#include "relay/controller_text.h"
#include "relay/ice_servers.h"
#include "relay/shared_state.h"

namespace orvi::relay {

namespace {

// Built once, on first use, and shared by every controller session.
const Logger& log() {
  static const Logger logger{"relay.controller"};
  return logger;
}

}  // namespace

ControllerSession::ControllerSession(Strand strand, std::string peer_address, SharedState& state,
                                     bool via_hop)
    : Session(std::move(strand), std::move(peer_address), state),
      via_hop_(via_hop),
      pacer_(state.config().max_unacked_frames, state.config().frame_ack_timeout) {}

// Narrows the Session's shared pointer to this type, so lambdas can keep the controller alive and
// reach its members.
std::shared_ptr<ControllerSession> ControllerSession::self() {
  return std::static_pointer_cast<ControllerSession>(shared_from_this());
}

// The lambda holds a shared pointer, so the session outlives the wait. Cancellation (ec set), an
// earlier admission or an earlier end all make the expiry a no-op; otherwise the controller is
// refused.
void ControllerSession::on_open() {
  login_timer_.expires_after(state_.config().login_timeout);
  login_timer_.async_wait([self = self()](boost::system::error_code ec) {
    if (ec || self->admitted_ || self->gone_) return;
    self->refuse("login_timeout", "no hello-controller in time");
  });
}

void ControllerSession::on_text(std::string&& raw) {
  if (gone_) return;
  // Stamping, pacing and the rest are the device's instance's.
  if (hop_) return hop_->send(std::move(raw));
  if (!admitted_) return login(raw);

  // Messages before admission never get here: they went to login above.
  ControllerText text = read_controller_text(raw, session_id_, early_frames_);
  switch (text.kind) {
    case ControllerText::Kind::malformed:
      return send_error("malformed_message");
    case ControllerText::Kind::frame_ack: {
      // acknowledge answers how many outstanding frames this ack covers. Only a positive count is
      // passed on, so a duplicate or unknown ID does not move the device's pacing.
      const std::uint64_t covered = pacer_.acknowledge(text.frame_id);
      if (covered > 0) state_.frame_acknowledged(*this, covered);
      return;
    }
    case ControllerText::Kind::ping: {
      Json pong;
      pong["type"] = "pong";
      return send_now(shared_wire(pong));
    }
    case ControllerText::Kind::unknown_type:
      return send_error("unknown_type", text.type);
    case ControllerText::Kind::forward:
      break;
  }
  Json& message = text.message;
  if (text.type == "rtc-request") {
    // Computed afresh with the current time on each request, not copied from the admission reply.
    message["iceServers"] =
        ice_servers_for(state_.config().ice, session_id_, std::chrono::system_clock::now());
    return state_.controller_rtc_requested(*this, shared_wire(message));
  }
  if (text.type == "rtc-stopped") return state_.controller_rtc_stopped(*this, shared_wire(message));
  if (text.type == "input" && latency_trace::enabled()) {
    latency_trace::event("relay.input-forwarded", string_field(message, "inputId"));
  }
  state_.controller_message(*this, shared_wire(message));
}

void ControllerSession::on_binary(std::string&&) {
  if (gone_) return;
  log().info("binary-refused", {{"addr", peer_address_}});
  close_now(CLOSE_UNSUPPORTED_DATA, "controllers send text messages only");
}

void ControllerSession::on_closed() {
  // Runs even when gone_ is already set, because refuse and on_hop_closed set it before the
  // connection actually ends. The exchange makes sure the hop count drops only once.
  login_timer_.cancel();
  if (hop_) {
    hop_->close(CLOSE_NORMAL, "controller left");
    hop_.reset();
    if (std::exchange(hop_admitted_, false)) --state_.metrics().controllers_hopped;
  }
  if (gone_) return;
  gone_ = true;
  if (admitted_) {
    log().info("left", {{"device", device_id_}, {"session", session_id_}});
    state_.controller_closed(*this);
  }
}

void ControllerSession::login(std::string_view raw) {
  ControllerHello hello = read_controller_hello(raw);
  if (hello.kind == ControllerHello::Kind::not_hello) {
    ++state_.metrics().admission_other;
    return refuse("bad_request", "the first message must be hello-controller");
  }
  if (hello.kind == ControllerHello::Kind::incomplete) {
    ++state_.metrics().admission_other;
    return refuse("bad_request",
                  "hello-controller needs a deviceId (XXXX-XXXX) and a verificationCode");
  }
  const std::string& id = hello.device_id;
  const std::string& code = hello.code;
  // Set before admission makes this controller visible to its device's frames.
  binary_frames_ = hello.binary_frames;
  early_frames_ = hello.early_frames;

  const auto outcome =
      state_.admit_controller(self(), id, code, client_key(peer_address_), via_hop_);
  using R = SharedState::Admission::Result;
  switch (outcome.result) {
    case R::remote:
      device_id_ = id;
      // The device ID is kept so that hop logs and a later device-offline notice can name it. The
      // hello goes on unchanged to the other instance.
      return hop(raw, outcome.remote_url);
    case R::unavailable:
      log().warn("refused",
                 {{"reason", "service_unavailable"}, {"device", id}, {"addr", peer_address_}});
      return refuse("service_unavailable",
                    "the relay cannot check admissions right now; try again shortly", 5000);
    case R::wrong_code:
      log().warn("refused", {{"reason", "wrong_code"}, {"device", id}, {"addr", peer_address_}});
      return refuse("wrong_code", "wrong device ID or verification code",
                    outcome.retry_after.count());
    case R::locked_out:
      log().warn("refused", {{"reason", "locked_out"}, {"device", id}, {"addr", peer_address_}});
      // Raised to at least 1 ms because refuse leaves out retryAfterMs when it is zero or less. A
      // lock-out reply therefore always tells the controller how long to wait.
      return refuse("locked_out", "too many wrong codes; try again later",
                    std::max<std::int64_t>(1, outcome.retry_after.count()));
    case R::device_offline:
      log().info("refused",
                 {{"reason", "device_offline"}, {"device", id}, {"addr", peer_address_}});
      return refuse("device_offline", "the device is not online", outcome.retry_after.count());
    case R::too_many:
      log().info("refused",
                 {{"reason", "too_many_controllers"}, {"device", id}, {"addr", peer_address_}});
      // No retry hint: the slot frees only when another controller of this device leaves.
      return refuse("too_many_controllers", "the device has as many controllers as it takes");
    case R::admitted:
      break;
  }

  admitted_ = true;
  login_timer_.cancel();
  device_id_ = id;
  log().info("admitted", {{"device", id}, {"session", session_id_}, {"addr", peer_address_}});

  Json reply;
  reply["type"] = ADMITTED;
  reply["deviceId"] = id;
  reply["sessionId"] = session_id_;
  reply["uploadToken"] = outcome.upload_token;
  reply["maxFileBytes"] = state_.config().max_file_bytes;
  reply["iceServers"] =
      ice_servers_for(state_.config().ice, session_id_, std::chrono::system_clock::now());
  auto status = parse_object(outcome.device_status);
  // A device status that does not parse as an object is sent as null rather than refusing the
  // login.
  reply["device"] = status ? std::move(*status) : Json(nullptr);
  // The extensions granted, answered only to a controller that asked.
  if (hello.asked_extensions) reply["extensions"] = std::move(hello.extensions);
  send_now(shared_wire(reply));
}

void ControllerSession::hop(std::string_view hello, const std::string& url) {
  login_timer_.cancel();  // the other instance has its own
  Cluster* cluster = state_.cluster();
  const std::string path = "/cluster/controller";
  std::weak_ptr<ControllerSession> weak = self();
  // The callbacks hold only a weak pointer, so the link does not keep an ended session alive. The
  // size limit is the device's message bound plus 1024 bytes.
  hop_ = ClusterLink::open(strand_, url, path, cluster->hop_credential(peer_address_, path),
                           {[weak](std::string&& message, bool binary) {
                              if (auto s = weak.lock())
                                s->on_hop_message(std::move(message), binary);
                            },
                            [weak](std::uint16_t code, std::string reason) {
                              if (auto s = weak.lock()) s->on_hop_closed(code, std::move(reason));
                            }},
                           state_.config().device_max_message_bytes + 1024);
  // A link that could not be opened is reported to the controller as an offline device.
  if (!hop_) return refuse("device_offline", "the device is not online");
  log().debug("hop", {{"device", device_id_}, {"to", url}, {"addr", peer_address_}});
  hop_->send(std::string(hello));
}

void ControllerSession::on_hop_message(std::string&& message, bool binary) {
  if (gone_) return;
  // The first text message from the other instance that says admitted marks the hop as admitted.
  // It is counted once, and later messages skip the parse.
  if (!hop_admitted_ && !binary) {
    auto m = parse_object(message);
    if (m && string_field(*m, "type") == ADMITTED) {
      hop_admitted_ = true;
      ++state_.metrics().controllers_hopped;
      log().info("admitted-elsewhere", {{"device", device_id_},
                                        {"session", string_field(*m, "sessionId")},
                                        {"addr", peer_address_}});
    }
  }
  auto t = transport();
  // The controller's own connection may already be gone; the message is then dropped.
  if (!t) return;
  auto text = std::make_shared<const std::string>(std::move(message));
  // Binary messages are frames: a newer one replaces one still waiting, as for any frame. Its
  // acknowledgement covers the one replaced, so the pacing over there goes on.
  if (binary) {
    t->send_frame(std::move(text), true, FrameClock::now());
  } else {
    t->send(std::move(text));
  }
}

void ControllerSession::on_hop_closed(std::uint16_t code, std::string reason) {
  hop_.reset();
  if (gone_) return;
  if (std::exchange(hop_admitted_, false)) {
    --state_.metrics().controllers_hopped;
    if (code == 0) {
      // The device's instance went away without a word: for this controller, so did the
      // device. It reconnects through the balancer and finds the device again.
      Json m;
      m["type"] = DEVICE_OFFLINE;
      m["deviceId"] = device_id_;
      send_now(shared_wire(m));
      close_now(CLOSE_GOING_AWAY, "device_offline");
      gone_ = true;
      return;
    }
  } else if (code == 0) {
    return refuse("device_offline", "the device is not online");
  }
  // Any other close is passed through with the other instance's own code and reason.
  close_now(code, reason);
  gone_ = true;
}

// Sends the refusal, then closes with the policy code. gone_ is set at once, so messages arriving
// before the close completes are ignored.
void ControllerSession::refuse(std::string_view reason, std::string_view text,
                               std::int64_t retry_after_ms) {
  Json m;
  m["type"] = REFUSED;
  m["reason"] = reason;
  m["message"] = text;
  if (retry_after_ms > 0) m["retryAfterMs"] = retry_after_ms;
  send_now(shared_wire(m));
  close_now(CLOSE_POLICY, std::string(reason));
  gone_ = true;
}

// Answers without closing; the controller stays connected after a malformed or unknown message.
void ControllerSession::send_error(std::string_view error, std::string_view type) {
  Json m;
  m["type"] = ERROR;
  m["error"] = error;
  if (!type.empty()) m["messageType"] = type;
  send_now(shared_wire(m));
}

void ControllerSession::offer_frame(SharedFrame frame) {
  post([this, frame = std::move(frame)] {
    // Posted work may run after the controller left or before it was admitted; it then does
    // nothing.
    if (!admitted_ || gone_) return;
    const auto now = FramePacer::Clock::now();
    // Nothing new to draw: nothing sent, but the device hears the acknowledgement it would
    // have had, so its pacing goes on. Every keep-alive interval the picture goes anyway, so
    // the page can tell a still screen from a stalled connection.
    if (last_picture_ == frame->picture_digest &&
        now - last_picture_at_ < state_.config().frame_keepalive) {
      ++state_.metrics().frames_unchanged;
      state_.frame_acknowledged(*this, frame->id);
      return;
    }
    auto t = transport();
    // Binary goes out only when the controller asked for it and the device supplied a binary form;
    // otherwise the text message is used.
    const bool as_binary = binary_frames_ && frame->binary_message;
    SharedText bytes = as_binary ? frame->binary_message : frame->message;
    const std::size_t size = bytes->size();
    // A frame still waiting in the connection's queue gives its place, there and in the
    // pacing, to this newer one; otherwise the pacing decides whether this one goes at all.
    const bool replaces = t && t->frame_waiting();
    // The frame is counted as skipped when there is no transport, the pacer refuses, or the
    // transport will not take it.
    if (!t || (!replaces && !pacer_.may_send(now)) ||
        !t->send_frame(std::move(bytes), as_binary || frame->binary, frame->received)) {
      ++state_.metrics().frames_skipped;
      return;
    }
    if (replaces) {
      // The pacer's newest outstanding entry takes this frame's ID instead of a new entry being
      // added, so the unacknowledged count stays the same.
      pacer_.replace_newest(frame->id, now);
      ++state_.metrics().frames_skipped;  // the stale frame, handed over but never written
    } else {
      pacer_.sent(frame->id, now);
    }
    last_picture_ = frame->picture_digest;
    last_picture_at_ = now;
    latency_trace::event("relay.frame-forwarded", static_cast<std::int64_t>(frame->id));
    ++state_.metrics().frames_forwarded;
    state_.metrics().frame_bytes_forwarded += size;
  });
}

// Measures the time from when the relay received the frame to when it was written to this
// controller.
void ControllerSession::on_frame_written(FrameClock::time_point received) {
  state_.metrics().frame_forward.observe(FrameClock::now() - received);
}

void ControllerSession::restart_pacing() {
  // Clears the pacer's outstanding frames and forgets the last picture, so the next frame cannot
  // be dropped as unchanged.
  post([this] {
    pacer_.reset();
    last_picture_.reset();  // the new connection's first frame is shown whatever it holds
  });
}

}  // namespace orvi::relay
