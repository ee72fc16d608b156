#include "relay/cluster_link.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "relay/cluster.h"
#include "relay/connection_errors.h"
#include "relay/log.h"

namespace orvi::relay {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

const Logger& log() {
  static const Logger logger{"relay.cluster"};
  return logger;
}

// Cap on the bytes waiting to be sent, 4 MiB; a send that would pass it ends the link rather than
// buffering without bound.
constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;

// Progress is kept in flags: open_ after the handshake, writing_ while one write is in flight,
// closing_ once the owner called close(), close_started_ once async_close is issued, and done_
// when the link is finished. Each step checks them because completions can arrive in any order on
// the strand.
class WebSocketLink : public ClusterLink, public std::enable_shared_from_this<WebSocketLink> {
 public:
  WebSocketLink(Strand strand, std::string host, std::string port, std::string path,
                std::string credential, Handlers handlers, std::size_t max_message_bytes)
      : resolver_(strand),
        ws_(strand),
        host_(std::move(host)),
        port_(std::move(port)),
        path_(std::move(path)),
        credential_(std::move(credential)),
        handlers_(std::move(handlers)) {
    ws_.read_message_max(max_message_bytes);
  }

  // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
  // object, which open() arranges before calling this.
  void start() {
    resolver_.async_resolve(
        host_, port_,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->fail(ec);
          self->connect(results);
        });
  }

  void send(std::string text) override {
    if (done_ || closing_) return;
    // Example: with 4 MiB minus 10 bytes queued, a 20-byte message overflows, and fail() then
    // reports `closed` with code 0.
    if (queued_bytes_ + text.size() > MAX_QUEUED_BYTES) {
      log().warn("hop-queue-overflow", {{"queued", std::to_string(queued_bytes_)}});
      return fail(net::error::no_buffer_space);
    }
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    // Before the handshake the text only waits; the handshake callback starts the writes.
    if (open_ && !writing_) do_write();
  }

  void close(std::uint16_t code, std::string reason) override {
    if (done_ || closing_) return;
    closing_ = true;
    handlers_ = {};  // the owner has gone: nothing more is reported
    reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // Not yet open: cancelling the resolver and closing the socket makes the pending resolve or
    // connect complete with an error, and because handlers_ is now empty nothing is reported.
    if (!open_) {
      beast::error_code ignored;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    if (!writing_) do_close();
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    if (closing_) return;
    // One 5-second limit covers both the TCP connect and the handshake; the handshake callback
    // lifts it.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared_from_this()](beast::error_code ec, tcp::endpoint) {
          if (ec) return self->fail(ec);
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          self->handshake();
        });
  }

  void handshake() {
    if (closing_) return;
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
    // A peer whose machine vanished (no FIN, no RST) is noticed by unanswered pings.
    timeout.idle_timeout = std::chrono::seconds(30);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(
        websocket::stream_base::decorator([credential = credential_](websocket::request_type& req) {
          req.set(Cluster::HOP_HEADER, credential);
          req.set(beast::http::field::user_agent, "orvi-relay");
        }));
    ws_.auto_fragment(false);
    ws_.async_handshake(host_ + ":" + port_, path_,
                        [self = shared_from_this()](beast::error_code ec) {
                          // From here the WebSocket's own idle timeout and pings, set above, watch
                          // the connection instead of the stream deadline.
                          beast::get_lowest_layer(self->ws_).expires_never();
                          if (ec) return self->fail(ec);
                          self->open_ = true;
                          if (self->closing_) return self->do_close();
                          if (!self->queue_.empty()) self->do_write();
                          self->do_read();
                        });
  }

  void do_read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      // The message is copied out and the buffer emptied for the next read; a buffer grown past 16
      // KiB by a large message is shrunk back.
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->buffer_.capacity() > 16 * 1024) self->buffer_.shrink_to_fit();
      if (self->handlers_.message)
        self->handlers_.message(std::move(message), !self->ws_.got_text());
      if (!self->done_) self->do_read();
    });
  }

  void do_write() {
    writing_ = true;
    ws_.text(true);
    // The string stays at the front of the deque until its write completes, and push_back on a
    // deque leaves it in place, so the buffer stays valid while send() queues more.
    ws_.async_write(net::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      // The byte count and the queue are settled before the error check, so they
                      // stay consistent even when the write failed.
                      self->queued_bytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (ec) return self->fail(ec);
                      if (!self->queue_.empty()) return self->do_write();
                      if (self->closing_) self->do_close();
                    });
  }

  void do_close() {
    // Both close() and the end of the write loop can lead here; async_close is issued only once.
    if (close_started_) return;
    close_started_ = true;
    ws_.async_close(reason_,
                    [self = shared_from_this()](beast::error_code) { self->done_ = true; });
  }

  void fail(beast::error_code ec) {
    if (done_) return;
    done_ = true;
    std::uint16_t code = 0;
    std::string reason;
    // A close frame from the peer yields its code and reason; any other end reports code 0 and is
    // logged only when it is unexpected and was not asked for through close().
    if (ec == websocket::error::closed) {
      code = ws_.reason().code;
      reason = std::string(ws_.reason().reason.c_str());
    } else if (!expected_end(ec) && !closing_) {
      log().info("hop-broken", {{"peer", host_ + ":" + port_}, {"error", ec.message()}});
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // The handlers are moved out before the call, so `closed` runs at most once even when it calls
    // send() or close() again.
    auto handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.closed) handlers.closed(code, std::move(reason));
  }

  tcp::resolver resolver_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string host_;
  std::string port_;
  std::string path_;
  std::string credential_;
  Handlers handlers_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  websocket::close_reason reason_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_started_ = false;
  bool done_ = false;
};

}  // namespace

bool split_ws_url(const std::string& url, std::string& host, std::string& port) {
  constexpr std::string_view scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    port = close + 1 < rest.size() && rest[close + 1] == ':' ? rest.substr(close + 2) : "80";
  } else {
    auto colon = rest.rfind(':');
    host = rest.substr(0, colon);
    port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

// Returns nullptr for a URL that split_ws_url rejects; otherwise the returned link is already
// resolving.
std::shared_ptr<ClusterLink> ClusterLink::open(Strand strand, const std::string& url,
                                               const std::string& path, std::string credential,
                                               Handlers handlers, std::size_t max_message_bytes) {
  std::string host, port;
  if (!split_ws_url(url, host, port)) return nullptr;
  auto link =
      std::make_shared<WebSocketLink>(std::move(strand), host, port, path, std::move(credential),
                                      std::move(handlers), max_message_bytes);
  link->start();
  return link;
}

}  // namespace orvi::relay
