/*
 * Client-side helpers for the relay tests: a WebSocket client, a one-shot HTTP request, a raw TCP
 * exchange and a SHA-256 hex digest. Every WebSocket client runs its asynchronous work on one
 * process-wide io thread, each on its own strand. The test thread reaches a client only by posting
 * lambdas to that strand or by reading an inbox guarded by a mutex and condition variable.
 * `connect` blocks on a promise that the connect, TLS and WebSocket handshake callbacks either
 * fulfil or fail, then returns a handle that closes the client when released. `http_request` and
 * `raw_exchange` are synchronous and each uses its own io_context.
 */
#include "tests/relay/relay_client.h"

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace orvi::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Url parse_url(const std::string& url) {
  static const std::regex re(R"(^(ws|wss|http|https)://(\[[^\]]+\]|[^:/]+):(\d+)(/.*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, re)) throw std::invalid_argument("bad url " + url);
  Url u;
  u.tls = m[1] == "wss" || m[1] == "https";
  u.host = m[2];
  // Brackets are stripped because make_address takes the bare IPv6 text.
  if (!u.host.empty() && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
  u.port = m[3];
  u.target = m[4].matched ? std::string(m[4]) : "/";
  return u;
}

// One io thread for every client of the process.
class ClientNet {
 public:
  // Built on first use and torn down at process exit, so every client shares one io thread.
  static ClientNet& get() {
    static ClientNet instance;
    return instance;
  }
  net::io_context& ioc() { return ioc_; }

 private:
  // Members are initialised in declaration order, so the work guard exists before the thread calls
  // run(); the guard keeps run() from returning while no client has pending work.
  ClientNet() : guard_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  // Dropping the guard and then stopping the context lets run() return so the join can finish.
  ~ClientNet() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

// Only the given CA is trusted, and the peer's certificate must verify against it.
std::shared_ptr<ssl::context> client_tls(const std::string& ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->add_certificate_authority(net::buffer(ca_pem));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

template <class Stream>
class Client : public RelayClient, public std::enable_shared_from_this<Client<Stream>> {
 public:
  template <class... Args>
  explicit Client(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  auto ws_executor() { return ws_.get_executor(); }

  // Runs on the client's strand. `self` keeps the client alive through every callback. `ready` is
  // held by reference, which holds because connect blocks on its future until it is set. The
  // expiry on the lowest layer bounds the connect, the TLS handshake and the WebSocket handshake
  // together.
  void start(const Url& url, std::promise<void>& ready, std::chrono::milliseconds timeout,
             const std::string& source) {
    auto self = this->shared_from_this();
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(timeout);
    tcp::endpoint ep(net::ip::make_address(url.host),
                     static_cast<unsigned short>(std::stoi(url.port)));
    // With a source address given, the socket is opened and bound to that address on a
    // system-chosen port before connecting.
    if (!source.empty()) {
      lowest.socket().open(ep.protocol());
      lowest.socket().bind(tcp::endpoint(net::ip::make_address(source), 0));
    }
    lowest.async_connect(ep, [self, url, &ready](beast::error_code ec) {
      if (ec)
        return ready.set_exception(
            std::make_exception_ptr(std::runtime_error("connect: " + ec.message())));
      beast::error_code opt_ec;
      // A failure to set TCP_NODELAY is ignored.
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), opt_ec);
      if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        auto& tls = self->ws_.next_layer();
        // Sets SNI and checks the certificate against the host from the URL.
        SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
        tls.set_verify_callback(ssl::host_name_verification(url.host));
        tls.async_handshake(ssl::stream_base::client, [self, url, &ready](beast::error_code ec) {
          if (ec)
            return ready.set_exception(
                std::make_exception_ptr(std::runtime_error("tls: " + ec.message())));
          self->handshake(url, ready);
        });
      } else {
        self->handshake(url, ready);
      }
    });
  }

  void handshake(const Url& url, std::promise<void>& ready) {
    auto self = this->shared_from_this();
    ws_.async_handshake(
        url.host + ":" + url.port, url.target, [self, &ready](beast::error_code ec) {
          if (ec)
            return ready.set_exception(
                std::make_exception_ptr(std::runtime_error("handshake: " + ec.message())));
          // Once the WebSocket is up, the connect expiry is lifted and beast's suggested client
          // timeouts take over.
          beast::get_lowest_layer(self->ws_).expires_never();
          self->ws_.set_option(
              websocket::stream_base::timeout::suggested(beast::role_type::client));
          // Messages up to 64 MiB are read. Auto-fragmenting is off, so each send goes out as a
          // single frame.
          self->ws_.read_message_max(64 * 1024 * 1024);
          self->ws_.auto_fragment(false);
          self->open_ = true;
          self->do_read();
          ready.set_value();
        });
  }

  void send_text(const std::string& text) override { send(text, false); }
  void send_binary(const std::string& bytes) override { send(bytes, true); }

  // The queue is touched only on the strand. A write starts only when this message is the sole
  // entry, so at most one async_write is in flight at a time, as beast requires.
  void send(const std::string& data, bool binary) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), data, binary] {
      self->out_.push_back({data, binary});
      if (self->out_.size() == 1) self->do_write();
    });
  }

  // Takes the oldest unread message, or returns nothing if none arrives within the timeout.
  // Messages delivered to a callback never reach this inbox.
  std::optional<WsMessage> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !in_.empty(); })) return std::nullopt;
    WsMessage m = std::move(in_.front());
    in_.pop_front();
    return m;
  }

  std::size_t pending() const override {
    std::lock_guard lock(mutex_);
    return in_.size();
  }

  bool wait_closed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  std::optional<CloseInfo> close_info() const override {
    std::lock_guard lock(mutex_);
    if (!closed_) return std::nullopt;
    return close_;
  }

  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  // Posts the close to the strand and waits until that lambda has run, which keeps the
  // by-reference `done` valid. It then waits up to 5 s for the read loop to record the closure. A
  // client that never opened, or is already closing, is not closed again.
  void close() override {
    std::promise<void> done;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), &done] {
      if (!self->open_ || self->closing_) return done.set_value();
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
      done.set_value();
    });
    done.get_future().wait();
    wait_closed(5s);
  }

  void on_message(std::function<void(WsMessage&&)> callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }

 private:
  // A read error ends the loop and marks the client closed. A close code and reason are recorded
  // only when the peer closed the WebSocket properly; other errors leave `close_` at its default.
  void do_read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mutex_);
        self->closed_ = true;
        if (ec == websocket::error::closed) {
          self->close_.code = self->ws_.reason().code;
          self->close_.reason.assign(self->ws_.reason().reason.data(),
                                     self->ws_.reason().reason.size());
        }
        self->cv_.notify_all();
        return;
      }
      // A message is binary when it did not arrive as text, and it is stamped with the time it was
      // read.
      WsMessage m{beast::buffers_to_string(self->buffer_.data()), !self->ws_.got_text(),
                  std::chrono::steady_clock::now()};
      self->buffer_.consume(self->buffer_.size());
      // The callback is copied under the lock and run outside it, so a callback may call back into
      // this client without deadlocking.
      std::function<void(WsMessage &&)> callback;
      {
        std::lock_guard lock(self->mutex_);
        callback = self->callback_;
      }
      if (callback) {
        callback(std::move(m));
      } else {
        std::lock_guard lock(self->mutex_);
        self->in_.push_back(std::move(m));
        self->cv_.notify_all();
      }
      self->do_read();
    });
  }

  // The binary flag is set per message before each write. The message stays at the front of the
  // queue until its write completes, which keeps the buffer valid. A failed write discards
  // everything still queued.
  void do_write() {
    auto& front = out_.front();
    ws_.binary(front.second);
    ws_.async_write(net::buffer(front.first),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->out_.pop_front();
                      if (ec) {
                        self->out_.clear();
                        return;
                      }
                      if (!self->out_.empty()) self->do_write();
                    });
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> out_;  // io thread only
  bool open_ = false;
  bool closing_ = false;

  // Guards the fields below, which the io thread and test threads share.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WsMessage> in_;
  bool closed_ = false;
  CloseInfo close_;
  std::function<void(WsMessage&&)> callback_;
};

// Keeps the shared client alive for the unique_ptr the caller holds, and closes on release.
class ClientHandle : public RelayClient {
 public:
  // The TLS context is held here because the stream inside the client uses it for as long as the
  // client lives.
  explicit ClientHandle(std::shared_ptr<RelayClient> impl, std::shared_ptr<ssl::context> tls)
      : impl_(std::move(impl)), tls_(std::move(tls)) {}
  // Closes the connection if the caller never did.
  ~ClientHandle() override {
    if (impl_->is_open()) impl_->close();
  }
  void send_text(const std::string& t) override { impl_->send_text(t); }
  void send_binary(const std::string& b) override { impl_->send_binary(b); }
  std::optional<WsMessage> next(std::chrono::milliseconds t) override { return impl_->next(t); }
  std::size_t pending() const override { return impl_->pending(); }
  bool wait_closed(std::chrono::milliseconds t) override { return impl_->wait_closed(t); }
  std::optional<CloseInfo> close_info() const override { return impl_->close_info(); }
  bool is_open() const override { return impl_->is_open(); }
  void close() override { impl_->close(); }
  void on_message(std::function<void(WsMessage&&)> cb) override {
    impl_->on_message(std::move(cb));
  }

 private:
  std::shared_ptr<RelayClient> impl_;
  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

// Builds the client on a new strand, starts it there, and blocks until the handshake completes. A
// failure set on the promise is rethrown by get(). Capturing locals by reference is sound only
// because of that wait.
std::unique_ptr<RelayClient> RelayClient::connect(const std::string& url_text,
                                                  const std::string& ca_pem,
                                                  const std::string& source_address,
                                                  std::chrono::milliseconds timeout) {
  const Url url = parse_url(url_text);
  auto& ioc = ClientNet::get().ioc();
  std::promise<void> ready;
  auto done = ready.get_future();
  if (url.tls) {
    auto tls = client_tls(ca_pem);
    auto client =
        std::make_shared<Client<beast::ssl_stream<beast::tcp_stream>>>(net::make_strand(ioc), *tls);
    net::post(client->ws_executor(), [&] { client->start(url, ready, timeout, source_address); });
    done.get();
    return std::make_unique<ClientHandle>(client, tls);
  }
  auto client = std::make_shared<Client<beast::tcp_stream>>(net::make_strand(ioc));
  net::post(client->ws_executor(), [&] { client->start(url, ready, timeout, source_address); });
  done.get();
  return std::make_unique<ClientHandle>(client, nullptr);
}

// Text that is not JSON comes back as a JSON string holding that text, rather than nothing.
std::optional<Json> RelayClient::next_json(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m) return std::nullopt;
  Json j = Json::parse(m->data, nullptr, false);
  if (j.is_discarded()) return Json(m->data);
  return j;
}

// Reads and discards binary messages and JSON of other types until one has the wanted "type". The
// remaining time is recomputed on each pass, so the whole search is bounded by one deadline.
std::optional<Json> RelayClient::wait_for(const std::string& type,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (m->binary) continue;
    Json j = Json::parse(m->data, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
}

HttpResponse http_request(const std::string& method, const std::string& url_text,
                          const std::map<std::string, std::string>& headers,
                          const std::string& body, const std::string& ca_pem) {
  const Url url = parse_url(url_text);
  net::io_context ioc;
  http::request<http::string_body> req{http::string_to_verb(method), url.target, 11};
  req.set(http::field::host, url.host + ":" + url.port);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Content-Length is set whenever there is a body, and for POST even without one, where it reads
  // 0.
  if (!body.empty() || method == "POST") req.prepare_payload();

  tcp::endpoint ep(net::ip::make_address(url.host),
                   static_cast<unsigned short>(std::stoi(url.port)));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Bodies up to 256 MiB are accepted.
  parser.body_limit(256 * 1024 * 1024);
  // A reply to HEAD announces a body it does not send.
  parser.skip(method == "HEAD");
  HttpResponse out;
  auto finish = [&] {
    const auto& res = parser.get();
    out.status = res.result_int();
    // Header names are lower-cased so tests can look them up in one case; when a field repeats,
    // only its last value is kept.
    for (const auto& f : res) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
  };
  // Over TLS, any error throws, since these calls take no error code.
  if (url.tls) {
    auto tls = client_tls(ca_pem);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, *tls);
    SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    beast::get_lowest_layer(stream).expires_after(30s);
    beast::get_lowest_layer(stream).connect(ep);
    stream.handshake(ssl::stream_base::client);
    http::write(stream, req);
    http::read(stream, buffer, parser);
    finish();
    beast::error_code ec;
    stream.shutdown(ec);
    return out;
  }
  beast::tcp_stream stream(ioc);
  stream.expires_after(30s);
  stream.connect(ep);
  beast::error_code ec;
  http::write(stream, req, ec);
  // A server that refuses before reading the body answers anyway; read what it said.
  http::read(stream, buffer, parser, ec);
  // An error counts as failure only if no status and headers were parsed; otherwise whatever
  // arrived is returned.
  if (ec && !parser.is_header_done()) throw std::runtime_error("http: " + ec.message());
  finish();
  return out;
}

std::string raw_exchange(const std::string& host, unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(net::ip::make_address(host), port));
  beast::error_code ec;
  // A write error is ignored so that anything the server sent before failing can still be read.
  net::write(stream, net::buffer(bytes), ec);
  // Read until the peer closes or the time is up (the stream's expiry holds only for
  // asynchronous operations).
  std::string out;
  char buf[4096];
  // Each completion appends what arrived and reads again. End of stream, a reset or the expiry
  // ends the chain, after which run() returns for lack of work.
  std::function<void()> read_more = [&] {
    stream.async_read_some(net::buffer(buf), [&](beast::error_code read_ec, std::size_t n) {
      out.append(buf, n);
      if (!read_ec) read_more();
    });
  };
  read_more();
  ioc.run();
  return out;
}

// Returns the digest as 64 lower-case hex digits.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // The high nibble comes first, so byte 0xAB becomes "ab".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

}  // namespace orvi::test
