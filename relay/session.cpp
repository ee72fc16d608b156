/*
 * send and close post to the session's strand with a shared_ptr that keeps the session alive, so
 * the session must already be owned by one; there the weak transport is locked, and with the
 * transport gone the message or close is dropped.
 */
#include "relay/session.h"

namespace orvi::relay {

Session::Session(Strand strand, std::string peer_address, SharedState& state)
    : strand_(std::move(strand)),
      peer_address_(std::move(peer_address)),
      state_(state),
      login_timer_(strand_) {}

void Session::send(SharedText message) {
  post([this, message = std::move(message)]() mutable { send_now(std::move(message)); });
}

void Session::close(std::uint16_t code, std::string reason) {
  post([this, code, reason = std::move(reason)] { close_now(code, reason); });
}

void Session::send_now(SharedText message) {
  if (auto t = transport()) t->send(std::move(message));
}

void Session::close_now(std::uint16_t code, const std::string& reason) {
  if (auto t = transport()) t->close(code, reason);
}

}  // namespace orvi::relay
