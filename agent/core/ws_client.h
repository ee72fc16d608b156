#pragma once
// One WebSocket client connection to the relay server (ws:// or wss://).
//
// run() blocks the calling thread (the connection thread) and runs every callback on it.
// send(), send_frame() and close() may be called from any thread. One write at a time goes out
// from a queue bounded in bytes (outbound_queue.h), so every message is whole; control
// messages overtake waiting frames, and only the newest frame waits. Where the system allows
// it, the kernel holds back little unsent data of its own, so a completed write means the
// bytes are on their way rather than parked in a socket buffer.
// A wss connection verifies the certificate chain against the system store (honouring
// SSL_CERT_FILE) and the host name, with SNI set.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/core/outbound_queue.h"

namespace orvi {

struct WsCallbacks {
  std::function<void()> on_open;
  std::function<void(std::string_view data, bool binary)> on_message;
  std::function<void(const std::string& error)> on_error;
  std::function<void(std::optional<int> code, const std::string& reason)> on_close;
  // A queued message could not be written; the connection is being torn down.
  std::function<void(bool binary, const std::string& error)> on_send_failed;
};

struct WsOptions {
  double ping_interval_s = 20.0;
  double ping_timeout_s = 10.0;
  // Covers resolve, TCP connect, TLS and the WebSocket handshake together.
  double handshake_timeout_s = 20.0;
  // The outbound queue: waiting messages plus the one being written. A control message that
  // does not fit fails the connection; a frame that does not fit is refused.
  std::size_t max_queued_bytes = 8 * 1024 * 1024;
  // Unsent bytes the kernel may hold for this socket (TCP_NOTSENT_LOWAT); 0 leaves the
  // system's own. At 256 kbit/s 16 KiB is half a second of link.
  int unsent_limit_bytes = 16 * 1024;
  // How long a close waits for the server's close frame before the socket is dropped: a
  // stopping agent must not hang on a server that never answers.
  double close_timeout_s = 0.5;
};

// The connection never opened (bad address, refused, TLS or handshake failure).
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WsClient {
 public:
  WsClient(std::string url, WsCallbacks callbacks, WsOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and runs until the connection ends. Returns normally once the connection has
  // been open (its end is reported through on_error/on_close); throws ConnectError when it
  // never opened, and returns at once when close() came first.
  void run();

  // Queues one whole control message. False when the connection is not open (or already
  // closing), or when the queue has no room for it: then the connection fails through
  // on_send_failed, as when a write fails.
  bool send(std::string payload, bool binary);
  // Queues one frame, `payload` then `body` as one message, in place of any frame still
  // waiting. False when the connection is not open or the frame does not fit; otherwise
  // `on_written` is told exactly once whether it went out whole (true, when its write
  // completed) or never will (false: displaced by a newer frame, or the connection ended
  // first), and gets the body back. It runs on the connection thread, or on the thread of the
  // send that displaced the frame.
  bool send_frame(std::string payload, std::string body, bool binary, WriteOutcome on_written);
  // Bytes queued now, the message being written included.
  std::size_t queued_bytes() const;
  // Starts a normal close; safe from any thread, at any time, more than once.
  void close();
  bool is_open() const;

  const std::string& url() const { return url_; }

  class Impl;

 private:
  const std::string url_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvi
