/*
 * Runs a loopback HTTP/1.1 server for tests, plain or TLS, with a blocking accept thread and one
 * thread per connection. Tests register a canned HttpReply per path with serve(). Each connection
 * reads one request, records its target and user agent, answers and closes. A reply can be held
 * until release(), can announce a different Content-Length, can stall after some bytes until the
 * server is destroyed, and can append deterministic pattern bytes that pattern() and
 * pattern_sha256() reproduce. Shared state lives in State under one mutex, and one condition
 * variable wakes held replies, stalls and wait_for_requests().
 */
#include "tests/support/http_test_server.h"

#include <sys/socket.h>

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <openssl/evp.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace orvi::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// The pattern repeats a 1 MiB pseudo-random block; writing and hashing go in 256 KiB pieces.
constexpr std::size_t kPatternBlock = std::size_t{1} << 20;
constexpr std::size_t kWriteChunk = 256 * 1024;

const std::array<unsigned char, kPatternBlock>& pattern_block() {
  // Built once on first use by a xorshift generator from a fixed seed, so every run gives the same
  // bytes; each byte is the top 8 bits of the state.
  static const auto block = [] {
    std::array<unsigned char, kPatternBlock> b{};
    std::uint32_t x = 0x9E3779B9u;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<unsigned char>(x >> 24);
    }
    return b;
  }();
  return block;
}

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

// The byte at offset k is block[k % 1 MiB] plus k / 1 MiB (mod 256), so repeats of the block
// differ: offset 1048577 gives block[1] + 1. Runs stop at block boundaries so the added shift
// stays fixed within each run, and any range can be produced without the bytes before it.
void fill_pattern(std::uint64_t offset, char* out, std::size_t n) {
  const auto& block = pattern_block();
  while (n > 0) {
    const std::size_t at = offset % kPatternBlock;
    const auto shift = static_cast<unsigned char>(offset / kPatternBlock);
    const std::size_t run = std::min(n, kPatternBlock - at);
    for (std::size_t i = 0; i < run; ++i) {
      out[i] = static_cast<char>(static_cast<unsigned char>(block[at + i] + shift));
    }
    out += run;
    offset += run;
    n -= run;
  }
}

std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  fill_pattern(offset, out.data(), n);
  return out;
}

namespace {

class Sha256 {
 public:
  // Throws when the OpenSSL context cannot be created or set up for SHA-256.
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("sha256 unavailable");
    }
  }
  void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalizes the context; each digest byte becomes two lower-case hex digits, high nibble first.
  std::string hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), value, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(digits[value[i] >> 4]);
      out.push_back(digits[value[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

// Hashes the first n pattern bytes 256 KiB at a time without holding them all, matching what a
// reply with an empty body and pattern_bytes n sends.
std::string pattern_sha256(std::uint64_t n) {
  Sha256 digest;
  std::string chunk(kWriteChunk, '\0');
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, n - done));
    fill_pattern(done, chunk.data(), step);
    digest.add(chunk.data(), step);
    done += step;
  }
  return digest.hex();
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.add(data.data(), data.size());
  return digest.hex();
}

struct HttpTestServer::State {
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, HttpReply> routes;
  // A path stays released once added, so later held requests for it are answered at once.
  std::set<std::string> released;
  std::vector<Request> requests;
  std::vector<std::thread> connections;
  // Native handles of connection sockets still in use, so the destructor can shut them down and
  // unblock their threads.
  std::set<int> open_sockets;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      // The lock is taken after accept returns, so stopping is checked on every wakeup, including
      // the one the destructor causes by shutting down the acceptor; other accept errors just
      // retry.
      tcp::socket socket = acceptor.accept(ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      open_sockets.insert(socket.native_handle());
      connections.emplace_back(
          [this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }

  void connection(tcp::socket socket) {
    const int fd = socket.native_handle();
    // With TLS a failed handshake skips the exchange, but the raw socket is still removed from
    // open_sockets and closed.
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
      finish(stream.next_layer(), fd);
    } else {
      exchange(socket);
      finish(socket, fd);
    }
  }

  void finish(tcp::socket& socket, int fd) {
    {
      std::lock_guard lock(mutex);
      // Removed before the close, so the destructor never shuts down a descriptor number that is
      // already closed and possibly reused.
      open_sockets.erase(fd);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  template <class Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    beast::error_code ec;
    // Exactly one request is read per connection, and a read error ends it without any reply.
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string path =
        path_of(std::string_view(request.target().data(), request.target().size()));
    HttpReply reply;
    {
      std::unique_lock lock(mutex);
      requests.push_back(
          {std::string(request.target()), std::string(request[http::field::user_agent])});
      // Wakes wait_for_requests() as soon as the request is recorded, before any hold.
      cv.notify_all();
      const auto route = routes.find(path);
      // Routes match on the path without its query, so /f?x=1 gets the reply for /f, and unknown
      // paths get 404.
      if (route == routes.end()) {
        reply.status = 404;
        reply.body = "not found";
      } else {
        reply = route->second;
      }
      // A held reply waits here, with the mutex released while waiting, until release(path) or
      // destruction; on destruction nothing is written.
      if (reply.held) cv.wait(lock, [&] { return stopping || released.contains(path); });
      if (stopping) return;
    }

    // The true length is the literal body followed by pattern_bytes generated bytes.
    const std::uint64_t length = reply.body.size() + reply.pattern_bytes;
    // Content-Length is announced_length when set, else the true length, so a test can promise
    // more or fewer bytes than are sent.
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
        "\r\nContent-Length: " + std::to_string(reply.announced_length.value_or(length)) +
        "\r\nConnection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    head += "\r\n";
    net::write(stream, net::buffer(head), ec);
    if (ec) return;

    // stall_after caps what is sent: with a 10-byte body, 100 pattern bytes and stall_after 50,
    // the 10 body bytes go out, then 40 pattern bytes from offset 0, and the thread waits for
    // destruction with the connection open.
    std::uint64_t left = std::min(length, reply.stall_after.value_or(length));
    const std::size_t from_body =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, reply.body.size()));
    net::write(stream, net::buffer(reply.body.data(), from_body), ec);
    if (ec) return;
    left -= from_body;
    std::string chunk(kWriteChunk, '\0');
    // Pattern offsets start at 0 after the body, not at the body's length.
    for (std::uint64_t offset = 0; left > 0 && !ec;) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, left));
      fill_pattern(offset, chunk.data(), step);
      net::write(stream, net::buffer(chunk.data(), step), ec);
      offset += step;
      left -= step;
    }
    if (ec) return;
    if (reply.stall_after) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return stopping; });
    }
  }
};

HttpTestServer::HttpTestServer(std::optional<PemPair> tls) : state_(std::make_unique<State>()) {
  if (tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain(net::buffer(tls->cert_pem));
    state_->tls->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->accept_thread = std::thread([this] { state_->accept_loop(); });
}

// Sets stopping and shuts down every socket under the lock, then joins the accept thread before
// taking the connection list, so no thread can be added after the swap.
HttpTestServer::~HttpTestServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Shutting the sockets down wakes every blocking accept, read and write at once.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Releases held replies and stalled writers, which see stopping and return.
  state_->cv.notify_all();
  state_->accept_thread.join();
  {
    std::lock_guard lock(state_->mutex);
    connections.swap(state_->connections);
  }
  for (auto& t : connections) t.join();
}

unsigned short HttpTestServer::port() const {
  return state_->port;
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(state_->tls ? "https://" : "http://") + shown + ":" +
         std::to_string(state_->port) + path;
}

void HttpTestServer::serve(const std::string& path, HttpReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path] = std::move(reply);
}

void HttpTestServer::release(const std::string& path) {
  {
    std::lock_guard lock(state_->mutex);
    state_->released.insert(path);
  }
  state_->cv.notify_all();
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool HttpTestServer::wait_for_requests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Recounts matching paths on each wakeup, ignoring query strings; returns true once at least
  // count such requests are recorded, else false at the timeout.
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : state_->requests) {
      if (path_of(r.target) == path) ++seen;
    }
    return seen >= count;
  });
}

}  // namespace orvi::test
