// The client's outbound queue against a real server on loopback that stops taking bytes, as a
// link slower than the stream does: frames do not pile up, control messages overtake waiting
// frames, a frame counts as written only when its write completed, and a queue without room
// refuses a frame but fails the connection for a control message.

#include "agent/core/ws_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace orvi {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// One connection; takes no byte off it until release(), then reads every message.
class StalledServer {
 public:
  StalledServer() : acceptor_(ioc_) {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    // Set before listening so that the accepted socket's window starts small.
    acceptor_.set_option(net::socket_base::receive_buffer_size(16 * 1024));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // Declare it before the client: the client's going away ends a connection's reads.
  ~StalledServer() {
    release();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept still waiting
    thread_.join();
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }

  // True once bytes of a message wait on the connection (none are taken).
  bool wait_for_bytes() {
    return bytes_waiting_.get_future().wait_for(10s) == std::future_status::ready;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  // The first `n` messages read after release(), waiting up to 10 s.
  std::vector<std::string> messages(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return messages_.size() >= n || done_; });
    return messages_;
  }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept(ec);
    if (ec) return;
    char peek = 0;
    ws.next_layer().receive(net::buffer(&peek, 1), tcp::socket::message_peek, ec);
    if (ec) return;
    bytes_waiting_.set_value();
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return released_; });
    }
    beast::flat_buffer buffer;
    for (ws.read(buffer, ec); !ec; ws.read(buffer, ec)) {
      std::lock_guard lock(mutex_);
      messages_.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::promise<void> bytes_waiting_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool done_ = false;
  std::vector<std::string> messages_;
};

// A client running on its own connection thread, recording what its callbacks report.
class Client {
 public:
  Client(const std::string& url, WsOptions options)
      : client_(url, callbacks(), options), thread_([this] { client_.run(); }) {}
  ~Client() {
    client_.close();
    thread_.join();
  }
  WsClient* operator->() { return &client_; }

  // Sends a frame, its second half as the body, whose on_written result is kept under `name`;
  // the body must come back whole with it.
  bool frame(const std::string& name, std::string payload) {
    std::string body = payload.substr(payload.size() / 2);
    payload.resize(payload.size() / 2);
    const std::size_t body_size = body.size();
    return client_.send_frame(std::move(payload), std::move(body), true,
                              [this, name, body_size](bool written, std::string returned) {
                                EXPECT_EQ(returned.size(), body_size);
                                note([&] { written_[name] = written; });
                              });
  }
  // The result for `name` once told, waiting up to `timeout`.
  std::optional<bool> written(const std::string& name, std::chrono::milliseconds timeout = 0ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return written_.contains(name); });
    if (!written_.contains(name)) return std::nullopt;
    return written_[name];
  }
  bool wait_open() {
    return wait([&] { return opened_; });
  }
  bool wait_closed() {
    return wait([&] { return closed_; });
  }
  std::string send_failed() {
    wait([&] { return !send_failed_.empty(); });
    std::lock_guard lock(mutex_);
    return send_failed_;
  }

 private:
  WsCallbacks callbacks() {
    WsCallbacks c;
    c.on_open = [this] { note([&] { opened_ = true; }); };
    c.on_close = [this](std::optional<int>, const std::string&) { note([&] { closed_ = true; }); };
    c.on_send_failed = [this](bool, const std::string& error) {
      note([&] { send_failed_ = error; });
    };
    return c;
  }

  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool wait(P predicate) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, predicate);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool opened_ = false;
  bool closed_ = false;
  std::string send_failed_;
  std::map<std::string, bool> written_;
  WsClient client_;
  std::thread thread_;
};

// Larger than any socket buffer the system grants (4 MiB here), so its write cannot complete
// while the server takes nothing.
constexpr std::size_t kStuck = 6 * 1024 * 1024;

TEST(WsClientQueue, ControlMessagesOvertakeWaitingFramesAndOnlyTheNewestFrameWaits) {
  StalledServer server;
  Client client(server.url(), {});
  ASSERT_TRUE(client.wait_open());
  ASSERT_TRUE(client.frame("A", std::string(kStuck, 'A')));
  ASSERT_TRUE(server.wait_for_bytes());  // A is being written, so it is out of the queue

  for (char c : std::string("BCDE")) {
    ASSERT_TRUE(client.frame(std::string(1, c), std::string(100'000, c)));
  }
  for (const char* displaced : {"B", "C", "D"}) {
    EXPECT_EQ(client.written(displaced), false) << displaced << " was not dropped at once";
  }
  ASSERT_TRUE(client->send("X", false));
  ASSERT_TRUE(client->send("Y", false));
  EXPECT_EQ(client->queued_bytes(), kStuck + 100'000 + 2);
  EXPECT_FALSE(client.written("A")) << "counted as written while the server took nothing";

  server.release();
  const auto got = server.messages(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].size(), kStuck);
  EXPECT_EQ(got[1], "X");
  EXPECT_EQ(got[2], "Y");
  EXPECT_EQ(got[3], std::string(100'000, 'E'));
  EXPECT_EQ(client.written("A", 10s), true);
  EXPECT_EQ(client.written("E", 10s), true);
  EXPECT_EQ(client->queued_bytes(), 0u);
}

TEST(WsClientQueue, WithoutRoomAFrameIsRefusedAndAControlMessageFailsTheConnection) {
  StalledServer server;
  WsOptions options;
  options.max_queued_bytes = 2 * kStuck;
  Client client(server.url(), options);
  ASSERT_TRUE(client.wait_open());
  ASSERT_TRUE(client.frame("A", std::string(kStuck, 'A')));
  ASSERT_TRUE(server.wait_for_bytes());

  EXPECT_FALSE(client.frame("B", std::string(kStuck + 1, 'B')));
  EXPECT_TRUE(client->is_open()) << "a frame without room is no reason to drop the connection";
  ASSERT_TRUE(client->send(std::string(kStuck - 10, 'X'), false));
  EXPECT_FALSE(client->send(std::string(11, 'Y'), false));
  EXPECT_EQ(client.send_failed(), "outbound queue is full");
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.written("A", 10s), false);
  EXPECT_FALSE(client.written("B")) << "a refused frame is not reported";
}

// Pings fall due every 50 ms while a write is stuck behind a peer that takes nothing; the
// stream takes one ping at a time, and a second one started over the first would be lost with
// the work it holds, so the connection thread would never run dry after close().
TEST(WsClientClose, PingsDueBehindAStuckWriteDoNotOutliveTheConnection) {
  StalledServer server;
  WsOptions options;
  options.ping_interval_s = 0.05;
  options.ping_timeout_s = 60;
  WsClient client(server.url(), {}, options);
  std::promise<void> ended;
  std::thread thread([&] {
    client.run();
    ended.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client.is_open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(client.is_open());
  ASSERT_TRUE(client.send_frame(std::string(kStuck, 'A'), {}, true, nullptr));
  ASSERT_TRUE(server.wait_for_bytes());
  std::this_thread::sleep_for(300ms);  // several pings fall due behind the stuck write

  client.close();
  // The close time-out (0.5 s) ends it; a thread still running a second after that would be
  // one the client had to drop.
  const auto status =
      ended.get_future().wait_for(std::chrono::duration<double>(options.close_timeout_s + 1.0));
  EXPECT_EQ(status, std::future_status::ready) << "the connection thread outlived close()";
  thread.join();
}

}  // namespace
}  // namespace orvi
