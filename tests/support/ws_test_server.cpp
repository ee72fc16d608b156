#include "tests/support/ws_test_server.h"

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

namespace orvi::test {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Every async handler holds self, so the stream lives until its last handler has run.
class Session : public WsTestServer::Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ssl::context* tls) {
    if (tls) {
      ws_.emplace<TlsWs>(std::move(socket), *tls);
    } else {
      ws_.emplace<PlainWs>(std::move(socket));
    }
  }

  template <class F>
  void with_ws(F&& f) {
    std::visit(
        [&](auto& ws) {
          // The monostate alternative gets no call, so f only ever sees a real stream.
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
        },
        ws_);
  }

  void start(std::function<void(std::shared_ptr<Session>)> on_ready) {
    auto self = shared_from_this();
    with_ws([&](auto& ws) {
      using Ws = std::decay_t<decltype(ws)>;
      if constexpr (std::is_same_v<Ws, TlsWs>) {
        // A failed handshake or accept only marks the session closed; it never joins the ready
        // list.
        ws.next_layer().async_handshake(ssl::stream_base::server,
                                        [self, on_ready](beast::error_code ec) {
                                          if (ec) return self->mark_closed();
                                          self->accept(on_ready);
                                        });
      } else {
        accept(on_ready);
      }
    });
  }

  void accept(std::function<void(std::shared_ptr<Session>)> on_ready) {
    auto self = shared_from_this();
    with_ws([&](auto& ws) {
      ws.async_accept([self, on_ready](beast::error_code ec) {
        if (ec) return self->mark_closed();
        on_ready(self);
        self->read();
      });
    });
  }

  void read() {
    auto self = shared_from_this();
    with_ws([&](auto& ws) {
      // Only one read is outstanding at a time: the next starts from this handler. The captured ws
      // reference stays valid because self owns the stream.
      ws.async_read(buffer_, [self, &ws](beast::error_code ec, std::size_t) {
        if (ec) return self->mark_closed();
        // Decided before the message is handed out: a test that stops reading on seeing it
        // still gets the one read after it, as stop_reading() promises.
        const bool read_on = !self->paused_;
        Received r{beast::buffers_to_string(self->buffer_.data()), ws.got_binary(), Clock::now()};
        self->buffer_.consume(self->buffer_.size());
        {
          std::lock_guard lock(self->mutex_);
          self->received_.push_back(std::move(r));
        }
        self->cv_.notify_all();
        if (read_on) return self->read();
        // reading_ false tells resume_reading that no read is pending and it must start one.
        self->reading_ = false;
      });
    });
  }

  void mark_closed() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::optional<Received> next(Clock::duration timeout) override {
    std::unique_lock lock(mutex_);
    // taken_ indexes the next message to hand out; received_ keeps every message, so all() also
    // returns ones already taken.
    if (!cv_.wait_for(lock, timeout, [&] { return taken_ < received_.size(); })) {
      return std::nullopt;
    }
    return received_[taken_++];
  }

  std::vector<Received> all() const override {
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
  }

  void send_text(const std::string& text) override {
    auto self = shared_from_this();
    net::post(executor(), [self, text] {
      // Only the io thread touches outbox_. A size of 1 means no write is in flight, so one
      // starts; otherwise the running write's handler continues the chain, so quick successive
      // sends go out one at a time in order.
      self->outbox_.push_back(text);
      if (self->outbox_.size() == 1) self->write_next();
    });
  }

  void write_next() {
    auto self = shared_from_this();
    with_ws([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(outbox_.front()), [self](beast::error_code ec, std::size_t) {
        // The front stays queued until its write completes, because the write's buffer points into
        // it.
        self->outbox_.pop_front();
        if (!ec && !self->outbox_.empty()) self->write_next();
      });
    });
  }

  void close(int code, const std::string& reason) override {
    auto self = shared_from_this();
    net::post(executor(), [self, code, reason] {
      self->with_ws([&](auto& ws) {
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(code);
        why.reason = reason;
        // The session counts as closed once the close finishes, whatever its error.
        ws.async_close(why, [self](beast::error_code) { self->mark_closed(); });
      });
    });
  }

  // Atomic because this runs on a test thread while the read handler checks it on the io thread.
  void stop_reading() override { paused_ = true; }

  void resume_reading() override {
    auto self = shared_from_this();
    net::post(executor(), [self] {
      self->paused_ = false;
      if (self->reading_) return;
      self->reading_ = true;
      self->read();
    });
  }

  void cut() {
    with_ws([&](auto& ws) {
      beast::error_code ignored;
      // Drops TCP without a WebSocket close, so the peer sees the connection vanish.
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    mark_closed();
  }

  bool wait_closed(Clock::duration timeout) override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  net::any_io_executor executor() {
    net::any_io_executor ex;
    with_ws([&](auto& ws) { ex = ws.get_executor(); });
    return ex;
  }

 private:
  std::variant<std::monostate, PlainWs, TlsWs> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::atomic<bool> paused_{false};
  bool reading_ = true;  // io thread only
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Received> received_;
  std::size_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace

struct WsTestServer::State {
  net::io_context ioc;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Session>> sessions;
  // Every accepted session, ready or not, touched only on the io thread so kill can also cut those
  // still handshaking; sessions holds only ready ones and is shared with test threads under mutex.
  std::vector<std::shared_ptr<Session>> pending;

  void accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An error, such as the acceptor closed by kill, ends the accept loop until listen runs
      // again.
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(socket), tls ? &*tls : nullptr);
      pending.push_back(session);
      session->start([this](std::shared_ptr<Session> ready) {
        {
          std::lock_guard lock(mutex);
          sessions.push_back(std::move(ready));
        }
        cv.notify_all();
      });
      accept();
    });
  }

  void listen(unsigned short port) {
    acceptor.emplace(ioc);
    // Port 0 lets the system pick a free port; reuse_address lets revive bind that same port again
    // while old connections linger.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    accept();
  }
};

WsTestServer::WsTestServer(std::optional<PemPair> tls) : state_(std::make_unique<State>()) {
  if (tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain(net::buffer(tls->cert_pem));
    state_->tls->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
  }
  state_->listen(0);
  port_ = state_->acceptor->local_endpoint().port();
  state_->thread = std::thread([this] {
    // The work guard keeps run() from returning while nothing is queued, as between kill and
    // revive.
    auto guard = net::make_work_guard(state_->ioc);
    state_->ioc.run();
  });
}

WsTestServer::~WsTestServer() {
  // Sessions are cut on the io thread before it is stopped and joined.
  kill();
  state_->ioc.stop();
  state_->thread.join();
}

std::string WsTestServer::url(const std::string& host) const {
  return std::string(state_->tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::shared_ptr<WsTestServer::Connection> WsTestServer::connection(std::size_t n,
                                                                   Clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  // n counts from zero in the order sessions finished the WebSocket accept, so n = 1 waits for the
  // second; nullptr on time-out.
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->sessions.size() > n; })) {
    return nullptr;
  }
  return state_->sessions[n];
}

std::size_t WsTestServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

void WsTestServer::kill() {
  std::promise<void> done;
  // kill blocks until the io thread has run this, so it must not be called from that thread. Cut
  // sessions stay in sessions, so connection() indices keep pointing at them.
  net::post(state_->ioc, [this, &done] {
    beast::error_code ignored;
    if (state_->acceptor) state_->acceptor->close(ignored);
    for (auto& s : state_->pending) s->cut();
    state_->pending.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void WsTestServer::revive() {
  std::promise<void> done;
  net::post(state_->ioc, [this, &done] {
    // Listens again on the port first assigned, so clients reach the server at the same URL.
    state_->listen(port_);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace orvi::test
