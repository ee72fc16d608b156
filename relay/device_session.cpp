/*
 * Runs one device connection on its strand. A login timer waits for the first message, and
 * register_device turns a valid hello-device into a registration with SharedState. After that,
 * handle routes frames, status, replies and transfer status to SharedState. Text and binary frames
 * both become a DeviceFrame; the binary form of a JSON frame is built only if SharedState calls
 * the maker it is given. gone_ stops every handler once the session has closed or dropped, and a
 * silence timer measured from last_seen_ drops a device that stops talking.
 */
#include "relay/device_session.h"

#include "common/latency_trace.h"
#include "relay/admission_guard.h"
#include "relay/binary_frame.h"
#include "relay/shared_state.h"

namespace orvi::relay {

namespace {

const Logger& log() {
  static const Logger logger{"relay.device"};
  return logger;
}

// Controllers know the code already, and it must not spread further than it has to.
std::string without_code(Json message) {
  // Takes the message by value, so a caller that copies rather than moves keeps its own code.
  message.erase("verificationCode");
  return to_wire(message);
}

std::string code_text(const Json& hello) {
  auto it = hello.find("verificationCode");
  if (it == hello.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A numeric code is accepted and turned into its decimal text, so 1234 and "1234" give the same
  // code. Any other JSON type reads as empty and fails the hello.
  if (it->is_number_unsigned() || it->is_number_integer()) return it->dump();
  return {};
}

}  // namespace

DeviceSession::DeviceSession(Strand strand, std::string peer_address, SharedState& state)
    : Session(std::move(strand), std::move(peer_address), state), silence_timer_(strand_) {}

std::shared_ptr<DeviceSession> DeviceSession::self() {
  return std::static_pointer_cast<DeviceSession>(shared_from_this());
}

void DeviceSession::on_open() {
  last_seen_ = std::chrono::steady_clock::now();
  login_timer_.expires_after(state_.config().login_timeout);
  // The handler holds a shared pointer, which keeps the session alive until the timer fires. A
  // cancel arrives as an error code and returns at once, as does a device that has already
  // registered.
  login_timer_.async_wait([self = self()](boost::system::error_code ec) {
    if (ec || self->registered_ || self->gone_) return;
    log().info("hello-timeout", {{"addr", self->peer_address_}});
    self->drop(CLOSE_POLICY, "hello-device expected");
  });
}

void DeviceSession::on_text(std::string&& raw) {
  if (gone_) return;
  last_seen_ = std::chrono::steady_clock::now();
  // Shared from the start: frames and replies are forwarded byte for byte, one copy for all.
  auto text = std::make_shared<const std::string>(std::move(raw));
  std::string_view image;
  auto message = parse_device_message(*text, &image);
  if (!message) {
    // Before registration anything unreadable ends the connection; afterwards a malformed message
    // is only logged and skipped.
    if (!registered_) return drop(CLOSE_POLICY, "first message must be hello-device");
    log().debug("malformed-message", {{"device", device_id_}});
    return;
  }
  if (!registered_) return register_device(*message);
  handle(*message, std::move(text), image);
}

void DeviceSession::on_binary(std::string&& raw) {
  if (gone_) return;
  const auto received = FrameClock::now();
  last_seen_ = received;
  if (!registered_) return drop(CLOSE_POLICY, "first message must be hello-device");
  auto parts = parse_binary_frame(raw);
  if (!parts) {
    log().debug("bad-binary-frame", {{"device", device_id_}});
    return;
  }
  latency_trace::event("relay.frame-received", static_cast<std::int64_t>(parts->frame_id));
  DeviceFrame frame{.id = parts->frame_id,
                    .binary = true,
                    .picture_digest = picture_digest(parts->jpeg),
                    .received = received};
  frame.message = std::make_shared<const std::string>(std::move(raw));
  // A binary frame has no JSON to convert, so the maker of the binary form gives back null.
  state_.device_frame(*this, std::move(frame), [] { return SharedText(); });
}

void DeviceSession::on_closed() {
  login_timer_.cancel();
  silence_timer_.cancel();
  // drop calls this directly, so it may run more than once. gone_ lets only the first call reach
  // SharedState, and only a registered device is taken out of the registry.
  if (gone_) return;
  gone_ = true;
  if (registered_) {
    log().info("offline", {{"device", device_id_}, {"addr", peer_address_}});
    state_.device_closed(*this);
  }
}

void DeviceSession::replaced() {
  // Posted onto the session's strand because this may be called from any thread; by the time it
  // runs the session may already have closed.
  post([this] {
    if (gone_) return;
    Json m;
    m["type"] = "server-replaced";
    send_now(shared_wire(m));
    drop(CLOSE_NORMAL, "replaced by a new connection");
  });
}

void DeviceSession::drop(std::uint16_t code, const std::string& reason) {
  close_now(code, reason);
  // Leave the registry now: the close handshake with a dead peer may take a while.
  on_closed();
}

void DeviceSession::register_device(Json& hello) {
  if (string_field(hello, "type") != "hello-device") {
    return drop(CLOSE_POLICY, "first message must be hello-device");
  }
  const std::string id = normalize_device_id(string_field(hello, "id"));
  const std::string code = code_text(hello);
  if (id.empty() || code.empty() || code.size() > 64) {
    log().info("bad-hello", {{"addr", peer_address_}});
    ++state_.metrics().device_registrations_refused;
    return drop(CLOSE_POLICY, "hello-device needs an id and a verificationCode");
  }
  device_id_ = id;
  // The hello itself, retyped as status and stripped of its code by without_code, is handed to
  // SharedState as the device's status text.
  hello["type"] = "status";
  auto result =
      state_.register_device(self(), id, code, client_key(peer_address_), without_code(hello));

  using R = SharedState::Registration::Result;
  // unavailable means the registration could not be checked, so the close code asks the device to
  // try again later rather than refusing it for good.
  if (result.result == R::unavailable) {
    log().warn("refused-unavailable", {{"device", id}, {"addr", peer_address_}});
    Json m;
    m["type"] = ERROR;
    m["error"] = "service_unavailable";
    m["message"] = "the relay cannot check registrations right now; try again shortly";
    send_now(shared_wire(m));
    return drop(CLOSE_TRY_AGAIN_LATER, "service unavailable");
  }
  if (result.result == R::id_in_use || result.result == R::locked_out) {
    const bool locked = result.result == R::locked_out;
    log().warn(locked ? "refused-locked-out" : "refused-id-in-use",
               {{"device", id}, {"addr", peer_address_}});
    Json m;
    m["type"] = ERROR;
    m["error"] = locked ? "locked_out" : "device_id_in_use";
    // retryAfterMs appears only when SharedState gave a positive wait.
    if (result.retry_after.count() > 0) m["retryAfterMs"] = result.retry_after.count();
    send_now(shared_wire(m));
    return drop(CLOSE_POLICY, locked ? "locked out" : "device id in use");
  }

  // From here the login timer no longer matters, and every later text message goes to handle.
  registered_ = true;
  login_timer_.cancel();
  log().info(result.result == R::replaced ? "replaced" : "online",
             {{"device", id}, {"addr", peer_address_}});
  Json reply;
  reply["type"] = "hello";
  reply["id"] = id;
  send_now(shared_wire(reply));
  // Controllers that stayed through the reconnect need the new connection to stream again.
  const auto count = result.controller_sessions.size();
  for (const auto& session_id : result.controller_sessions) {
    Json m;
    m["type"] = "control-request";
    m["sessionId"] = session_id;
    // Every request carries the same count: with two controllers that stayed, two control-request
    // messages go out, each with controllerCount 2.
    m["controllerCount"] = count;
    send_now(shared_wire(m));
  }
  arm_silence_timer();
}

void DeviceSession::handle(Json& message, SharedText raw, std::string_view image) {
  const std::string type = string_field(message, "type");
  if (type == "frame") {
    auto it = message.find("frameId");
    const std::uint64_t frame_id = it == message.end() ? 0 : frame_number(*it);
    // A frame whose frameId is missing or reads as 0 is dropped before it is traced or shared.
    if (frame_id == 0) return;
    latency_trace::event("relay.frame-received", static_cast<std::int64_t>(frame_id));
    // When parse_device_message did not read around the picture, the picture is looked up in the
    // parsed message, and the digest is taken over its Base64 text.
    if (image.empty()) {
      auto it = message.find("image");
      if (it != message.end() && it->is_string()) image = it->get_ref<const std::string&>();
    }
    DeviceFrame frame{.id = frame_id,
                      .message = std::move(raw),
                      .binary = false,
                      .picture_digest = picture_digest(image),
                      .received = last_seen_};  // set as this message arrived
    // Made only when a controller asked for binary frames, and then once for all of them.
    auto as_binary = [&] {
      auto bytes = binary_frame_from_json(message, image);
      return bytes ? std::make_shared<const std::string>(std::move(*bytes)) : SharedText();
    };
    state_.device_frame(*this, std::move(frame), as_binary);
  } else if (type == "status" || type == "heartbeat" || type == "hello-device") {
    // A repeated hello-device after registration counts as a status update, and its code is
    // stripped like any other.
    if (type == "hello-device") message["type"] = "status";
    state_.device_status(*this, without_code(std::move(message)));
  } else if (type == "input-result" || type == "rtc-state" || type == "rtc-answer" ||
             type == "rtc-ice-candidate") {
    // Replies are passed on as the raw text, byte for byte, addressed by the sessionId they carry.
    state_.device_reply(*this, string_field(message, "sessionId"), std::move(raw));
  } else if (type == "file-transfer-status") {
    const std::string status = string_field(message, "status");
    state_.device_transfer_status(*this, string_field(message, "transferId"),
                                  status == "saved" || status == "failed", std::move(raw));
  } else {
    log().debug("ignored-message", {{"device", device_id_}, {"type", type}});
  }
}

void DeviceSession::arm_silence_timer() {
  // expires_at is used rather than expires_after, so the deadline counts from the last message and
  // not from now.
  silence_timer_.expires_at(last_seen_ + state_.config().device_timeout);
  silence_timer_.async_wait([self = self()](boost::system::error_code ec) {
    if (ec || self->gone_) return;
    // Messages only move last_seen_; the timer catches up here instead of being re-armed for
    // every message.
    if (std::chrono::steady_clock::now() - self->last_seen_ >=
        self->state_.config().device_timeout) {
      log().info("timeout", {{"device", self->device_id_}});
      return self->drop(CLOSE_GOING_AWAY, "heartbeat timeout");
    }
    // The device is not yet silent long enough, so the timer is armed again for last_seen_ plus
    // the timeout. With a 30 s timeout and a message 10 s ago, it fires again in about 20 s.
    self->arm_silence_timer();
  });
}

}  // namespace orvi::relay
