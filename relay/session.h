#pragma once
// The logic of one WebSocket peer, device or controller, apart from the bytes on the wire
// (those are the transport's: transport.h, websocket_transport.h).
//
// Life cycle: the HTTP session upgrades a connection, creates the WebSocketTransport with a
// Session, and the transport calls attach and on_open, then on_text / on_binary for every
// message and on_closed exactly once at the end. The transport keeps its
// Session alive; the Session holds its transport weakly, so a Session that shared_state still
// knows can outlive its connection harmlessly (sends then go nowhere).
//
// Threads: everything runs on the connection's strand. send and close may be called from any
// strand; they post to this one. On the single io thread (relay::io) this costs nothing, and
// more io threads would need no other change.

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>

#include "relay/protocol.h"
#include "relay/transport.h"

namespace orvi::relay {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
class SharedState;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Strand strand, std::string peer_address, SharedState& state);
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void attach(std::weak_ptr<Transport> transport) { transport_ = std::move(transport); }
  virtual void on_open() = 0;
  virtual void on_text(std::string&& message) = 0;
  virtual void on_binary(std::string&& message) = 0;
  virtual void on_closed() = 0;
  // A frame handed over with Transport::send_frame has been written out.
  virtual void on_frame_written(FrameClock::time_point /*received*/) {}

  // Any thread.
  void send(SharedText message);
  void close(std::uint16_t code, std::string reason);

  // The client's address (behind a trusted proxy: the one it reported).
  const std::string& peer_address() const { return peer_address_; }

 protected:
  std::shared_ptr<Transport> transport() const { return transport_.lock(); }
  // On the strand: queue and close directly.
  void send_now(SharedText message);
  void close_now(std::uint16_t code, const std::string& reason);

  template <class F>
  void post(F&& f) {
    boost::asio::post(strand_,
                      [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
  }

  Strand strand_;
  std::string peer_address_;
  SharedState& state_;
  // The first message must come before this goes off.
  boost::asio::steady_timer login_timer_;

 private:
  std::weak_ptr<Transport> transport_;
};

}  // namespace orvi::relay
