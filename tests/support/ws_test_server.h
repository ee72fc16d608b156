#pragma once
// A real WebSocket server on loopback (plain or TLS) standing in for the relay in tests.
// One io thread serves every connection; test code waits for what arrived with deadlines.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace orvi::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Received {
  std::string data;
  bool binary = false;
  Clock::time_point at;
};

class WsTestServer {
 public:
  class Connection;

  // Plain when `tls` is empty.
  explicit WsTestServer(std::optional<PemPair> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https://{host}:{port}).
  std::string url(const std::string& host = "127.0.0.1") const;

  // The n-th accepted connection (0-based), waiting for it up to `timeout`.
  std::shared_ptr<Connection> connection(std::size_t n, Clock::duration timeout = 10s);
  std::size_t connection_count() const;

  // The server dies: the listener closes and every connection is cut without a close frame.
  void kill();
  // Listens again on the same port.
  void revive();

  class Connection {
   public:
    virtual ~Connection() = default;
    // The next text message not yet taken, waiting up to `timeout`.
    virtual std::optional<Received> next(Clock::duration timeout = 10s) = 0;
    virtual std::vector<Received> all() const = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void close(int code, const std::string& reason) = 0;
    // Stop reading after the message being read now: pings go unanswered from then on.
    virtual void stop_reading() = 0;
    // Reads again after stop_reading().
    virtual void resume_reading() = 0;
    virtual bool wait_closed(Clock::duration timeout = 10s) = 0;
  };

 private:
  struct State;
  std::unique_ptr<State> state_;
  unsigned short port_ = 0;
};

}  // namespace orvi::test
