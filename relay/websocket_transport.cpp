#include "relay/websocket_transport.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "relay/connection_errors.h"
#include "relay/log.h"

namespace orvi::relay {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

const Logger& log() {
  static const Logger logger{"relay.ws"};
  return logger;
}

template <class Stream>
class WebSocketTransport : public Transport,
                           public std::enable_shared_from_this<WebSocketTransport<Stream>> {
 public:
  WebSocketTransport(Stream&& stream, std::shared_ptr<Session> session, WebSocketLimits limits)
      : ws_(std::move(stream)), session_(std::move(session)), limits_(limits) {}

  void run(HttpRequest request) {
    websocket::stream_base::timeout timeout =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout =
        limits_.idle_timeout ? *limits_.idle_timeout : websocket::stream_base::none();
    timeout.keep_alive_pings = limits_.idle_timeout.has_value();
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "orvi-relay"); }));
    // Beast's own limit is off: on_read applies ours as the pieces arrive.
    ws_.read_message_max(0);
    // Whole messages per frame: fragmenting large frames only costs headers and syscalls.
    ws_.auto_fragment(false);
    ws_.async_accept(
        request, [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send(SharedText message) override {
    if (closed_ || closing_) return;
    if (queued_bytes_ + message->size() > limits_.max_queued_bytes) {
      log().warn("send-queue-overflow", {{"queued", std::to_string(queued_bytes_)}});
      // Nothing queued for a peer this far behind is worth delivering any more.
      drop_queued();
      close(CLOSE_TRY_AGAIN_LATER, "too far behind");
      return;
    }
    queued_bytes_ += message->size();
    queue_.push_back({std::move(message), false, false});
    if (!writing_) do_write();
  }

  bool send_frame(SharedText frame, bool binary, FrameClock::time_point received) override {
    if (closed_ || closing_) return false;
    // The newer frame goes last, behind every message that came before it.
    drop_waiting_frames();
    ++waiting_frames_;
    queued_bytes_ += frame->size();
    queue_.push_back({std::move(frame), binary, true, received});
    if (!writing_) do_write();
    return true;
  }

  bool frame_waiting() const override { return !closed_ && !closing_ && waiting_frames_ > 0; }

  void close(std::uint16_t code, const std::string& reason) override {
    if (closed_ || closing_) return;
    closing_ = true;
    close_reason_ =
        websocket::close_reason(static_cast<websocket::close_code>(code), reason.substr(0, 120));
    // Frames are not worth delaying a close for; replies and refusals are.
    drop_waiting_frames();
    if (!writing_) do_close();
  }

 private:
  struct Outgoing {
    SharedText data;
    bool binary;
    bool frame;
    FrameClock::time_point received{};
  };

  void on_accept(beast::error_code ec) {
    if (ec) {
      log().debug("accept-failed", {{"error", ec.message()}});
      return;
    }
    session_->attach(this->weak_from_this());
    session_->on_open();
    do_read();
  }

  // Messages are read piece by piece and measured here rather than by Beast's own limit:
  // Beast tears the connection down at once, which resets it while the rest of the message
  // is still arriving, and the peer may never see why. Closing with 1009 and reading on lets
  // the close handshake finish.
  void do_read() {
    ws_.async_read_some(buffer_, READ_CHUNK,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          self->on_read(ec);
                        });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish(ec);
    if (discarding_ || closing_) {
      buffer_.consume(buffer_.size());
      if (ws_.is_message_done()) discarding_ = false;
      return do_read();
    }
    if (buffer_.size() > limits_.max_message_bytes) {
      log().info("message-too-big", {{"limit", std::to_string(limits_.max_message_bytes)}});
      buffer_.consume(buffer_.size());
      discarding_ = !ws_.is_message_done();
      close(CLOSE_TOO_BIG, "message too big");
      return do_read();
    }
    if (!ws_.is_message_done()) return do_read();

    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // One large frame must not pin its buffer for the life of an idle connection.
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
    if (ws_.got_text()) {
      session_->on_text(std::move(message));
    } else {
      session_->on_binary(std::move(message));
    }
    do_read();
  }

  void do_write() {
    writing_ = true;
    Outgoing& next = queue_.front();
    if (next.frame) --waiting_frames_;
    ws_.binary(next.binary);
    ws_.async_write(net::buffer(*next.data),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->on_write(ec);
                    });
  }

  // Frames queued but not being written yet (at most one) leave the queue.
  void drop_waiting_frames() {
    for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end();) {
      if (it->frame) {
        queued_bytes_ -= it->data->size();
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    waiting_frames_ = 0;
  }

  // Everything but the message being written, whose buffer the write still reads.
  void drop_queued() {
    auto first = queue_.begin() + (writing_ && !close_started_ && !queue_.empty() ? 1 : 0);
    for (auto it = first; it != queue_.end(); ++it) queued_bytes_ -= it->data->size();
    queue_.erase(first, queue_.end());
    waiting_frames_ = 0;
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      const Outgoing& done = queue_.front();
      if (done.frame && !ec) session_->on_frame_written(done.received);
      queued_bytes_ -= done.data->size();
      queue_.pop_front();
    }
    if (ec) return finish(ec);
    if (!queue_.empty()) return do_write();
    if (closing_) do_close();
  }

  void do_close() {
    if (close_started_ || closed_) return;
    close_started_ = true;
    writing_ = true;
    ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code ec) {
      self->writing_ = false;
      if (ec && !expected_end(ec)) log().debug("close-failed", {{"error", ec.message()}});
    });
  }

  void finish(beast::error_code ec) {
    if (closed_) return;
    closed_ = true;
    if (!expected_end(ec)) {
      log().debug("connection-error", {{"error", ec.message()}});
    }
    drop_queued();
    session_->on_closed();
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Session> session_;
  WebSocketLimits limits_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t waiting_frames_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool close_started_ = false;
  bool closed_ = false;
  bool discarding_ = false;
  websocket::close_reason close_reason_;
  static constexpr std::size_t READ_CHUNK = 256 * 1024;
};

template <class Stream>
void start(Stream&& stream, HttpRequest request, std::shared_ptr<Session> session,
           const WebSocketLimits& limits) {
  // The HTTP session's time limits end here: the WebSocket keeps its own.
  beast::get_lowest_layer(stream).expires_never();
  std::make_shared<WebSocketTransport<Stream>>(std::move(stream), std::move(session), limits)
      ->run(std::move(request));
}

}  // namespace

void run_websocket_transport(beast::tcp_stream stream, HttpRequest request,
                             std::shared_ptr<Session> session, const WebSocketLimits& limits) {
  start(std::move(stream), std::move(request), std::move(session), limits);
}

void run_websocket_transport(TlsStream stream, HttpRequest request,
                             std::shared_ptr<Session> session, const WebSocketLimits& limits) {
  start(std::move(stream), std::move(request), std::move(session), limits);
}

}  // namespace orvi::relay
