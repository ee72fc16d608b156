#include "agent/core/ws_client.h"

#include <openssl/ssl.h>
#if __has_include(<netinet/tcp.h>)
#include <netinet/tcp.h>
#endif

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>

#include "agent/core/outbound_queue.h"
#include "agent/core/output.h"
#include "agent/platform/system_trust.h"

namespace orvi {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

struct WsAddress {
  bool tls = false;
  std::string host;  // for DNS and certificate checks (IPv6 without brackets)
  std::string port;
  std::string host_header;
  std::string target;
};

WsAddress parse_ws_address(const std::string& url) {
  WsAddress a;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    a.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    throw ConnectError("unsupported websocket address: " + url);
  }
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  a.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (a.target.starts_with("?")) a.target.insert(0, "/");
  if (const auto hash = a.target.find('#'); hash != std::string::npos) a.target.resize(hash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw ConnectError("invalid websocket address: " + url);
    a.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) throw ConnectError("invalid websocket address: " + url);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  a.host_header = std::string(authority);
  return a;
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

// Shared by the plain and the TLS session; owns the io_context that run() drives.
class WsClient::Impl : public std::enable_shared_from_this<WsClient::Impl> {
 public:
  Impl(WsCallbacks callbacks, WsOptions options)
      : callbacks_(std::move(callbacks)), options_(options), queue_(options.max_queued_bytes) {}
  virtual ~Impl() = default;

  virtual void start() = 0;
  virtual void write_next() = 0;
  virtual void fail_send(bool binary, const std::string& why) = 0;
  virtual void do_close() = 0;
  // Connection thread, with no handler running: drops the socket without any handshake.
  virtual void abandon() = 0;

  // Any thread.
  bool enqueue(OutboundMessage message) {
    const bool frame = message.frame;
    const bool binary = message.binary;
    std::optional<OutboundMessage> displaced;
    bool start_writing = false;
    bool overflow = false;
    {
      std::lock_guard lock(queue_lock_);
      if (!accepting_) return false;
      auto pushed = queue_.push(std::move(message));
      if (!pushed.accepted && frame) return false;
      if (!pushed.accepted) {
        // A control message that cannot be queued is lost, so the connection is not fit to
        // carry on: it fails as it would on a failed write.
        accepting_ = false;
        overflow = true;
      } else {
        displaced = std::move(pushed.displaced);
        start_writing = !write_scheduled_;
        write_scheduled_ = true;
      }
    }
    if (overflow) {
      post_to_self([binary](Impl& impl) { impl.fail_send(binary, "outbound queue is full"); });
      return false;
    }
    if (displaced && displaced->on_written) {
      invoke(displaced->on_written, false, std::move(displaced->body));
    }
    if (start_writing) post_to_self([](Impl& impl) { impl.write_next(); });
    return true;
  }

  // Connection thread: nothing more is queued, and what waits will never go out.
  void stop_accepting() {
    std::deque<OutboundMessage> dropped;
    {
      std::lock_guard lock(queue_lock_);
      accepting_ = false;
      dropped = queue_.take_all();
    }
    for (auto& m : dropped) {
      if (m.on_written) invoke(m.on_written, false, std::move(m.body));
    }
  }

  template <class F>
  void post_to_self(F f) {
    std::weak_ptr<Impl> weak = shared_from_this();
    net::post(ioc_, [weak, f = std::move(f)] {
      if (auto impl = weak.lock()) f(*impl);
    });
  }

  net::io_context ioc_;
  const WsCallbacks callbacks_;
  const WsOptions options_;
  std::atomic<bool> open_{false};
  std::atomic<bool> close_requested_{false};
  // When close() was first called, in steady-clock ticks; 0 before.
  std::atomic<std::int64_t> close_requested_at_{0};
  std::atomic<bool> finished_{false};
  bool ever_opened_ = false;
  std::string connect_error_;

  mutable std::mutex queue_lock_;
  OutboundQueue queue_;
  // Open and not closing; only then does the queue take messages.
  bool accepting_ = false;
  // A write runs or is posted; cleared when the queue runs dry.
  bool write_scheduled_ = false;

  template <class F, class... Args>
  void invoke(const F& callback, Args&&... args) {
    if (!callback) return;
    try {
      callback(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      error_line(std::string("websocket callback failed: ") + e.what());
    }
  }
};

namespace {

template <bool Tls>
class Session final : public WsClient::Impl {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(WsAddress address, WsCallbacks callbacks, WsOptions options)
      : Impl(std::move(callbacks), options),
        address_(std::move(address)),
        tls_(ssl::context::tls_client),
        resolver_(ioc_),
        ws_(make_stream()),
        handshake_timer_(ioc_),
        ping_timer_(ioc_),
        pong_timer_(ioc_),
        close_timer_(ioc_) {}

  void start() override {
    handshake_timer_.expires_after(seconds(options_.handshake_timeout_s));
    handshake_timer_.async_wait([this](beast::error_code ec) {
      if (ec || open_ || finished_) return;
      fail_connect("connection timed out");
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return fail_connect("resolve failed: " + ec.message(), ec);
                              connect(results);
                            });
  }

  void do_close() override {
    if (finished_) return;
    if (!open_) {
      // Still connecting: abandon the attempt quietly.
      finish_quietly();
      return;
    }
    if (closing_) return;
    closing_ = true;
    stop_accepting();
    close_timer_.expires_after(seconds(options_.close_timeout_s));
    close_timer_.async_wait([this](beast::error_code ec) {
      if (!ec && !finished_) lowest().socket().close(ec);
    });
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

 private:
  websocket::stream<Next> make_stream() {
    if constexpr (Tls) {
      add_system_trust(tls_.native_handle());
      tls_.set_verify_mode(ssl::verify_peer);
      return websocket::stream<Next>(ioc_, tls_);
    } else {
      return websocket::stream<Next>(ioc_);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

  void set_socket_options() {
    // A frame's last segment must not wait for the acknowledgement of the ones before it
    // (Nagle against the peer's delayed ACK costs up to 40 ms a frame); every message is
    // written whole, so nothing is gained by holding small segments back.
    beast::error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
#if defined(TCP_NOTSENT_LOWAT)
    const int bytes = options_.unsent_limit_bytes;
    // An older kernel without it refuses the option and buffers as before.
    if (bytes > 0) {
      ::setsockopt(lowest().socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                   sizeof bytes);
    }
#endif
  }

  void connect(const tcp::resolver::results_type& results) {
    lowest().async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail_connect("connect failed: " + ec.message(), ec);
      set_socket_options();
      if constexpr (Tls) {
        SSL* ssl_handle = ws_.next_layer().native_handle();
        if (!SSL_set_tlsext_host_name(ssl_handle, address_.host.c_str())) {
          return fail_connect("TLS setup failed: cannot set server name");
        }
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(address_.host));
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
          if (ec) return fail_connect("TLS handshake failed: " + ec.message(), ec);
          websocket_handshake();
        });
      } else {
        websocket_handshake();
      }
    });
  }

  void websocket_handshake() {
    // A client masks what it sends through this buffer, one write to the socket (and one
    // allocated write operation) per buffer's worth: at the default 4 KiB a 100 KB frame took
    // 25 of each. Not more than the kernel may hold unsent, which one write can take whole.
    ws_.write_buffer_bytes(std::max(4096, options_.unsent_limit_bytes));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong_seq_ = ping_seq_;
    });
    ws_.async_handshake(address_.host_header, address_.target, [this](beast::error_code ec) {
      if (ec) return fail_connect("websocket handshake failed: " + ec.message(), ec);
      handshake_timer_.cancel();
      if (close_requested_) return finish_quietly();
      {
        std::lock_guard lock(queue_lock_);
        accepting_ = true;
      }
      open_ = true;
      ever_opened_ = true;
      invoke(callbacks_.on_open);
      read();
      schedule_ping();
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return connection_ended(ec);
      const bool binary = ws_.got_binary();
      const std::string data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      invoke(callbacks_.on_message, std::string_view(data), binary);
      if (!finished_) read();
    });
  }

  void write_next() override {
    std::optional<OutboundMessage> next;
    {
      std::lock_guard lock(queue_lock_);
      if (!finished_ && !closing_) next = queue_.pop();
      if (!next) {
        write_scheduled_ = false;
        return;
      }
    }
    writing_ = std::move(*next);
    ws_.binary(writing_.binary);
    const std::array<net::const_buffer, 2> parts{net::buffer(writing_.payload),
                                                 net::buffer(writing_.body)};
    ws_.async_write(parts, [this](beast::error_code ec, std::size_t) {
      OutboundMessage done = std::move(writing_);
      {
        std::lock_guard lock(queue_lock_);
        queue_.write_ended(done.size());
      }
      if (ec) fail_send(done.binary, ec.message());
      if (done.on_written) invoke(done.on_written, !ec, std::move(done.body));
      if (ec) {
        std::lock_guard lock(queue_lock_);
        write_scheduled_ = false;
        return;
      }
      write_next();
    });
  }

  void fail_send(bool binary, const std::string& why) override {
    if (finished_ || closing_ || send_failure_reported_) return;
    invoke(callbacks_.on_send_failed, binary, why);
    send_failure_reported_ = true;
    stop_accepting();
    teardown(why);
  }

  void schedule_ping() {
    ping_timer_.expires_after(seconds(options_.ping_interval_s));
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (ec || finished_ || closing_) return;
      const bool waiting = pong_seq_ < ping_seq_;
      ++ping_seq_;
      // The stream takes one ping at a time; one still stuck behind a long write on a slow
      // link is not followed by another (the pong timer below already runs for it).
      if (!ping_in_flight_) {
        ping_in_flight_ = true;
        ws_.async_ping({}, [this](beast::error_code) { ping_in_flight_ = false; });
      }
      if (!waiting) {
        const auto armed = ping_seq_;
        pong_timer_.expires_after(seconds(options_.ping_timeout_s));
        pong_timer_.async_wait([this, armed](beast::error_code ec) {
          if (ec || finished_ || pong_seq_ >= armed) return;
          teardown("ping/pong timed out");
        });
      }
      schedule_ping();
    });
  }

  // Ends an open connection because of a local failure.
  void teardown(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  void connection_ended(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    cancel_timers();
    stop_accepting();
    if (ec == websocket::error::closed && failure_.empty()) {
      const auto& reason = ws_.reason();
      std::optional<int> code;
      if (reason.code != websocket::close_code::none) code = static_cast<int>(reason.code);
      invoke(callbacks_.on_close, code, std::string(reason.reason.c_str(), reason.reason.size()));
    } else {
      if (!send_failure_reported_) {
        invoke(callbacks_.on_error, failure_.empty() ? ec.message() : failure_);
      }
      invoke(callbacks_.on_close, std::nullopt, std::string());
    }
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  void fail_connect(const std::string& what, beast::error_code ec = {}) {
    if (finished_) return;
    if (connect_error_.empty() && !close_requested_) connect_error_ = what;
    finish_quietly();
  }

  void abandon() override {
    finish_quietly();
  }

  void finish_quietly() {
    finished_ = true;
    open_ = false;
    cancel_timers();
    stop_accepting();
    resolver_.cancel();
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  void cancel_timers() {
    handshake_timer_.cancel();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
  }

  const WsAddress address_;
  ssl::context tls_;
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  net::steady_timer handshake_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer pong_timer_;
  net::steady_timer close_timer_;
  beast::flat_buffer buffer_;
  OutboundMessage writing_;
  bool closing_ = false;
  bool send_failure_reported_ = false;
  bool ping_in_flight_ = false;
  std::uint64_t ping_seq_ = 0;
  std::uint64_t pong_seq_ = 0;
  std::string failure_;
};

}  // namespace

WsClient::WsClient(std::string url, WsCallbacks callbacks, WsOptions options)
    : url_(std::move(url)) {
  WsAddress address = parse_ws_address(url_);
  if (address.tls) {
    impl_ = std::make_shared<Session<true>>(std::move(address), std::move(callbacks), options);
  } else {
    impl_ = std::make_shared<Session<false>>(std::move(address), std::move(callbacks), options);
  }
}

WsClient::~WsClient() = default;

void WsClient::run() {
  if (impl_->close_requested_) return;
  impl_->start();
  // A close ends the connection within close_timeout_s through its own timer. Should the
  // connection still be there well after that, it is dropped here, so that a stopping agent
  // never waits on it for ever.
  // Dropping closes the socket, which ends every operation waiting on it; one that still
  // holds the loop a second later waits on nothing that will ever come, and the loop is
  // stopped under it (its handler is destroyed with the io_context, never called).
  const auto grace = seconds(impl_->options_.close_timeout_s + 1.0);
  const auto drop_grace = seconds(1.0);
  std::optional<std::chrono::steady_clock::time_point> abandoned_at;
  while (!impl_->ioc_.stopped()) {
    impl_->ioc_.run_for(std::chrono::milliseconds(200));
    const auto asked = impl_->close_requested_at_.load();
    if (impl_->ioc_.stopped() || asked == 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!abandoned_at && now.time_since_epoch().count() - asked > grace.count()) {
      error_line("[agent] the connection did not close in time; dropping it");
      abandoned_at = now;
      impl_->abandon();
    } else if (abandoned_at && now - *abandoned_at > drop_grace) {
      impl_->ioc_.stop();
    }
  }
  impl_->stop_accepting();
  if (!impl_->ever_opened_ && !impl_->close_requested_) {
    throw ConnectError(impl_->connect_error_.empty() ? "connection failed" : impl_->connect_error_);
  }
}

bool WsClient::send(std::string payload, bool binary) {
  return impl_->enqueue({.payload = std::move(payload),
                         .body = {},
                         .binary = binary,
                         .frame = false,
                         .on_written = nullptr});
}

bool WsClient::send_frame(std::string payload, std::string body, bool binary,
                          WriteOutcome on_written) {
  return impl_->enqueue({.payload = std::move(payload),
                         .body = std::move(body),
                         .binary = binary,
                         .frame = true,
                         .on_written = std::move(on_written)});
}

std::size_t WsClient::queued_bytes() const {
  std::lock_guard lock(impl_->queue_lock_);
  return impl_->queue_.bytes();
}

void WsClient::close() {
  std::int64_t never = 0;
  impl_->close_requested_at_.compare_exchange_strong(
      never, std::chrono::steady_clock::now().time_since_epoch().count());
  impl_->close_requested_ = true;
  if (impl_->finished_) return;
  std::weak_ptr<Impl> weak = impl_;
  net::post(impl_->ioc_, [weak] {
    if (auto impl = weak.lock()) impl->do_close();
  });
}

bool WsClient::is_open() const {
  return impl_->open_ && !impl_->finished_;
}

}  // namespace orvi
