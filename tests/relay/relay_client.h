#pragma once
// Scripted peers for relay tests and the relay benchmark: a WebSocket client (plain or TLS)
// that records what arrives and waits for it with deadlines, and small blocking HTTP helpers.
// All clients share one io thread, so thousands of them are cheap.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvi::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct WsMessage {
  std::string data;
  bool binary = false;
  std::chrono::steady_clock::time_point at;
};

struct CloseInfo {
  int code = 0;  // 0 when the connection ended without a close frame
  std::string reason;
};

class RelayClient {
 public:
  // `url`: ws://host:port/path or wss://... (then `ca_pem` is the trusted CA). With
  // `source_address` the connection comes from that local address (127.0.0.2 looks like
  // another client). Throws when the connection or handshake fails.
  static std::unique_ptr<RelayClient> connect(const std::string& url,
                                              const std::string& ca_pem = {},
                                              const std::string& source_address = {},
                                              std::chrono::milliseconds timeout = 10s);
  virtual ~RelayClient() = default;

  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  void send_json(const Json& message) { send_text(message.dump()); }

  // The next message not yet taken.
  virtual std::optional<WsMessage> next(std::chrono::milliseconds timeout = 5s) = 0;
  // The next text message as JSON (a message that is not JSON fails the test's expectation
  // by coming back as a string value).
  std::optional<Json> next_json(std::chrono::milliseconds timeout = 5s);
  // Skips messages until one of this type arrives.
  std::optional<Json> wait_for(const std::string& type, std::chrono::milliseconds timeout = 5s);
  // Messages that arrived and were not taken yet, without waiting.
  virtual std::size_t pending() const = 0;

  virtual bool wait_closed(std::chrono::milliseconds timeout = 5s) = 0;
  virtual std::optional<CloseInfo> close_info() const = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;

  // Instead of queueing, hand every message to `callback` on the io thread (benchmarks).
  virtual void on_message(std::function<void(WsMessage&&)> callback) = 0;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection. `url` is http(s)://host:port/target.
HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::map<std::string, std::string>& headers = {},
                          const std::string& body = {}, const std::string& ca_pem = {});

// Sends raw bytes to host:port and returns everything read until the peer closes or
// `timeout` passes.
std::string raw_exchange(const std::string& host, unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds timeout = 5s);

// Lower-case hex SHA-256.
std::string sha256_hex(const std::string& data);

}  // namespace orvi::test
