#pragma once
// One WebSocket client connection to the relay server (ws:// or wss://).
//
// run() blocks the calling thread (the connection thread) and runs every callback on it.
// send() and close() may be called from any thread: they post onto the connection's
// io_context, where one write at a time goes out from a queue, so every message is whole.
// A wss connection verifies the certificate chain against the system store (honouring
// SSL_CERT_FILE) and the host name, with SNI set.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

  // Queues one whole message. False when the connection is not open (or already closing).
  bool send(std::string payload, bool binary);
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
