#pragma once
// A real HTTP(S) server on loopback for download tests, with replies scripted per path: any
// status, a body, a Content-Length that may lie, large pattern bodies streamed without being
// held in memory, redirects, bodies that stall part-way, and replies held back until the test
// lets them go. One thread per connection; each reply closes its connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_ca.h"

namespace orvi::test {

struct HttpReply {
  int status = 200;
  std::string body{};
  // Bytes of the test pattern sent after `body`.
  std::uint64_t pattern_bytes = 0;
  // The Content-Length header; the true length of body and pattern when unset.
  std::optional<std::uint64_t> announced_length{};
  // A Location header, for redirects.
  std::string location{};
  // Send only this many body bytes, then keep the connection open and silent until the server
  // is destroyed.
  std::optional<std::uint64_t> stall_after{};
  // Hold the reply back until release() is called for its path.
  bool held = false;
};

class HttpTestServer {
 public:
  // Plain HTTP when `tls` is empty.
  explicit HttpTestServer(std::optional<PemPair> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:{port}{path}" (https when the server has a certificate).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // Paths without a reply get 404.
  void serve(const std::string& path, HttpReply reply);
  void release(const std::string& path);

  struct Request {
    std::string target;
    std::string user_agent;
  };
  std::vector<Request> requests() const;
  // Waits until `count` requests for `path` (query ignored) have arrived.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The pattern bodies: byte i is the same for every server and test, and the sequence does not
// repeat within 256 MiB.
void fill_pattern(std::uint64_t offset, char* out, std::size_t n);
std::string pattern(std::uint64_t offset, std::size_t n);
// Lower-case hexadecimal SHA-256 of the first `n` pattern bytes, computed block by block.
std::string pattern_sha256(std::uint64_t n);
std::string sha256_hex(std::string_view data);

}  // namespace orvi::test
