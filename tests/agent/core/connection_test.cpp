// The engine against a real WebSocket server on loopback: registration, heartbeat,
// reconnects with back-off, replacement, TLS verification and stopping.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/core/desktop_agent.h"
#include "agent/platform/platform.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/line_recorder.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::LineRecorder;
using test::WsTestServer;
using json = nlohmann::json;

// Runs the agent engine against a loopback WebSocket test server and checks it end to end. The
// checks cover the registration message and log lines, heartbeat spacing, reconnects and back-off,
// server-side replacement, TLS certificate checks, ping timeouts and stopping from another thread.
// Each test builds its own server and a RunningAgent, then waits on `server.connection(n)` for the
// agent's n-th socket. Messages are read with `next()`, and log lines are matched through a
// LineRecorder that sees the agent's output while it lives. Timings are shrunk by `fast_timings`
// so intervals and back-off steps finish within a few seconds.
double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using test::RunningAgent;
using test::test_config;

AgentTimings fast_timings() {
  AgentTimings t;
  t.reconnect_min_s = 0.1;
  t.reconnect_max_s = 0.4;
  t.heartbeat_interval_s = 0.3;
  return t;
}

// Returns a null json when no message arrives in time, so a missing message fails the `["type"]`
// comparison instead of throwing.
json next_json(WsTestServer::Connection& c, Clock::duration timeout = 10s) {
  auto m = c.next(timeout);
  if (!m) return json();
  return json::parse(m->data);
}

TEST(Connection, RegistersWithTheFullStatusPayload) {
  LineRecorder lines;
  WsTestServer server;
  RunningAgent agent(server.url(), fast_timings());
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  auto first = conn->next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->binary);
  // Compact, key order as specified, non-ASCII escaped.
  EXPECT_NE(first->data.find("\\u6d4b\\u8bd5"), std::string::npos) << first->data;
  // A ": " separator would only appear if the payload were pretty-printed, so its absence shows
  // compact output.
  EXPECT_EQ(first->data.find(": "), std::string::npos);

  // ordered_json keeps the keys in the order they arrived, which a plain json object would sort.
  const auto hello = nlohmann::ordered_json::parse(first->data);
  std::vector<std::string> keys;
  for (auto it = hello.begin(); it != hello.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "verificationCode", "name", "model",
                                            "platform", "osVersion", "agentVersion", "permissions",
                                            "controlEnabled", "screen", "rtcCapabilities"}));
  EXPECT_EQ(hello["type"], "hello-device");
  EXPECT_EQ(hello["id"], "AB12-CD34");
  EXPECT_EQ(hello["verificationCode"], "042917");
  EXPECT_EQ(hello["name"], "测试电脑");
  EXPECT_EQ(hello["platform"], "linux");
  EXPECT_FALSE(hello["model"].get<std::string>().empty());
  EXPECT_FALSE(hello["osVersion"].get<std::string>().empty());
  EXPECT_EQ(hello["agentVersion"], "0.1.21");
  EXPECT_EQ(hello["permissions"].dump(), R"({"screenCapture":true,"inputControl":true})");
  EXPECT_EQ(hello["controlEnabled"], true);
  EXPECT_EQ(hello["screen"].dump(), R"({"width":0,"height":0,"inputWidth":0,"inputHeight":0})");
  // Its values with and without a WebRTC stack are held in rtc_signalling_test.
  EXPECT_TRUE(hello["rtcCapabilities"].is_object());

  ASSERT_TRUE(lines.wait_for("[agent] screen capture permission: available"));
  const auto all = lines.lines();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].text,
            "[agent] connecting ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  EXPECT_EQ(all[1].text, "[agent] connected");
  EXPECT_EQ(all[2].text, "[agent] screen capture permission: available");

  // The server's hello names a different id, yet the online line reports the agent's own id.
  conn->send_text(R"({"type":"hello","id":"something else"})");
  EXPECT_TRUE(lines.wait_for("[agent] device online id=AB12-CD34"));
  // Malformed and unknown messages change nothing and keep the connection.
  conn->send_text("not json");
  conn->send_text("[1,2]");
  conn->send_text(R"({"type":42})");
  conn->send_text(R"({"type":"no-such-message"})");
  conn->send_text(R"({"type":"hello"})");
  // The second argument asks for a second matching line, so the bare hello produces one more
  // "device online" line. The check on the next line shows none of the junk messages caused a
  // reconnect.
  EXPECT_TRUE(lines.wait_for("[agent] device online id=", 2));
  EXPECT_EQ(server.connection_count(), 1u);
}

// Each gap is checked against 0.28 s rather than the 0.3 s interval, to leave room for timer
// jitter. For example, a beat 0.29 s after the previous one still passes.
TEST(Connection, HeartbeatsFollowTheIntervalAndNeverDouble) {
  WsTestServer server;
  AgentTimings t = fast_timings();
  // A shorter first back-off lets the reconnect land well inside one heartbeat interval.
  t.reconnect_min_s = 0.05;
  RunningAgent agent(server.url(), t);
  auto first = server.connection(0);
  ASSERT_TRUE(first);
  auto hello = first->next();
  ASSERT_TRUE(hello);
  std::vector<Clock::time_point> beats;
  for (int i = 0; i < 3; ++i) {
    auto m = first->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(json::parse(m->data)["type"], "heartbeat");
    beats.push_back(m->at);
  }
  EXPECT_GE(seconds_between(hello->at, beats[0]), 0.28);
  EXPECT_GE(seconds_between(beats[0], beats[1]), 0.28);
  EXPECT_GE(seconds_between(beats[1], beats[2]), 0.28);

  // Drop and come back well within one interval: still one heartbeat per interval.
  first->close(1000, "again");
  auto second = server.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(next_json(*second)["type"], "hello-device");
  Clock::time_point last = Clock::now();
  // The gap from `last` is checked only from the second beat on. Gaps shorter than 0.28 s would
  // mean the first connection's heartbeat timer was still firing alongside the new one.
  for (int i = 0; i < 4; ++i) {
    auto m = second->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(json::parse(m->data)["type"], "heartbeat");
    if (i > 0) {
      EXPECT_GE(seconds_between(last, m->at), 0.28);
    }
    last = m->at;
  }
  // The first connection's worker ended with it.
  EXPECT_TRUE(first->wait_closed());
}

TEST(Connection, ReconnectsAfterARemoteCloseAndStartsWithHelloAgain) {
  LineRecorder lines;
  WsTestServer server;
  RunningAgent agent(server.url(), fast_timings());
  auto first = server.connection(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(next_json(*first)["type"], "hello-device");
  first->close(4000, "maintenance");
  ASSERT_TRUE(lines.wait_for("[agent] closed 4000 maintenance"));
  auto second = server.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(next_json(*second)["type"], "hello-device");
  // A reconnect on its own does not ask for screen capture.
  EXPECT_FALSE(agent->capture_requested);
}

// A macOS-like platform whose screen probe, which runs as a connection opens, has another
// thread send at that moment: an input result or a file status finishing across a reconnect.
class SendDuringProbePlatform : public test::FakePlatform {
 public:
  // Spawns a thread that sends an input result and joins it before returning, so a send from
  // another thread happens while the connection is opening. `engine.get()` blocks until the test
  // publishes the agent pointer.
  std::optional<bool> preflight_screen_capture() const override {
    DesktopAgent* agent = engine.get();
    std::thread([agent] {
      agent->send_json({{"type", "input-result"}, {"inputId", "late"}});
    }).join();
    return true;
  }
  // Filled by the test only after the agent exists, because the platform has to be built before
  // the agent it serves.
  std::shared_future<DesktopAgent*> engine;
};

TEST(Connection, HelloDeviceGoesFirstEvenWhileAnotherThreadSends) {
  std::promise<DesktopAgent*> engine;
  auto platform = std::make_unique<SendDuringProbePlatform>();
  platform->conventions = test::mac_conventions();
  platform->engine = engine.get_future().share();
  WsTestServer server;
  RunningAgent agent(server.url(), fast_timings(), std::move(platform));
  // Unblocks the probe. Until this point, any probe that has started is waiting on the future.
  engine.set_value(&*agent);
  // Three connections in a row show the ordering holds on reconnects too, not just on the first
  // connection.
  for (std::size_t n = 0; n < 3; ++n) {
    auto conn = server.connection(n);
    ASSERT_TRUE(conn);
    EXPECT_EQ(next_json(*conn)["type"], "hello-device") << "connection " << n;
    conn->close(4000, "again");
  }
}

TEST(Connection, BacksOffWhileTheServerIsDownAndRecovers) {
  LineRecorder lines;
  WsTestServer server;
  RunningAgent agent(server.url(), fast_timings());
  auto first = server.connection(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(lines.wait_for("[agent] connected"));

  // `kill` drops the socket without a close frame and refuses new connections until `revive`.
  server.kill();
  // A connection cut without a close frame: an error, then a close without code or reason.
  ASSERT_TRUE(lines.wait_for("[agent] websocket error: "));
  ASSERT_TRUE(lines.wait_for("[agent] closed  "));
  // Waits for a fourth "connection ended" line, so that several refused attempts have been made
  // before the server comes back.
  ASSERT_TRUE(lines.wait_for("[agent] connection ended: ", 4));
  server.revive();
  auto back = server.connection(1);
  ASSERT_TRUE(back);
  EXPECT_EQ(next_json(*back)["type"], "hello-device");

  // Waits: 0.1 after the connection that returned, then 0.2, 0.4, 0.4 (capped) after failures.
  const auto closed = lines.matching("[agent] closed  ");
  const auto attempts = lines.matching("[agent] connecting ");
  ASSERT_GE(attempts.size(), 5u);
  const Clock::time_point marks[] = {closed[0].at, attempts[1].at, attempts[2].at, attempts[3].at,
                                     attempts[4].at};
  const double expected[] = {0.1, 0.2, 0.4, 0.4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(seconds_between(marks[i], marks[i + 1]), expected[i] * 0.95) << "wait " << i;
  }
  // Shows the wait grew between failures instead of staying at the minimum.
  EXPECT_GT(seconds_between(marks[2], marks[3]), seconds_between(marks[0], marks[1]));
  for (const auto& failed : lines.matching("[agent] connection ended: ")) {
    EXPECT_NE(failed.text.find("refused"), std::string::npos) << failed.text;
  }
}

TEST(Connection, ServerReplacedClosesAndReconnects) {
  LineRecorder lines;
  WsTestServer server;
  RunningAgent agent(server.url(), fast_timings());
  auto first = server.connection(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(next_json(*first)["type"], "hello-device");
  first->send_text(R"({"type":"server-replaced"})");
  ASSERT_TRUE(lines.wait_for("[agent] another client replaced this device session"));
  EXPECT_TRUE(first->wait_closed());
  auto second = server.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(next_json(*second)["type"], "hello-device");
  // A replaced session reconnects; it does not end the agent's run.
  EXPECT_TRUE(agent->running);
}

TEST(Connection, RefusesCleartextToARemoteHost) {
  LineRecorder lines;
  AgentTimings t = fast_timings();
  RunningAgent agent("http://relay.example.com", t);
  auto refused = lines.wait_for(
      "[agent] connection ended: Cleartext websocket is disabled for non-local servers. "
      "Use https:// or wss://.",
      2);
  ASSERT_TRUE(refused);
  // The refusal comes before any connection attempt is logged.
  EXPECT_TRUE(lines.matching("[agent] connecting").empty());
}

TEST(Connection, SendWhileDisconnectedReturnsFalseSilently) {
  LineRecorder lines;
  auto platform = make_native_platform();
  // Port 1 on loopback, but `run()` is never called, so the agent is never connected.
  DesktopAgent agent(test_config("http://127.0.0.1:1"), *platform,
                     AgentSettings::from_environment(fast_timings()));
  EXPECT_FALSE(agent.send_json({{"type", "status"}}));
  EXPECT_FALSE(agent.send_binary("ORVF1"));
  agent.send_status();
  // Nothing is logged for these refused sends.
  EXPECT_TRUE(lines.lines().empty());
}

TEST(Connection, StopEndsRunFromAnotherThread) {
  WsTestServer server;
  {
    // While connected.
    RunningAgent agent(server.url(), fast_timings());
    auto conn = server.connection(0);
    ASSERT_TRUE(conn);
    const auto start = Clock::now();
    agent.stop();
    // The two-second bound holds in all three states; a stop that waited for a network timeout
    // would exceed it.
    EXPECT_LT(seconds_between(start, Clock::now()), 2.0);
    EXPECT_TRUE(conn->wait_closed());
  }
  {
    // While the server reads nothing more, so that the close frame is never answered.
    RunningAgent agent(server.url(), fast_timings());
    auto conn = server.connection(1);
    ASSERT_TRUE(conn);
    EXPECT_EQ(next_json(*conn)["type"], "hello-device");
    conn->stop_reading();
    // The read under way takes this heartbeat; nothing after it is read.
    ASSERT_EQ(next_json(*conn)["type"], "heartbeat");
    const auto start = Clock::now();
    agent.stop();
    EXPECT_LT(seconds_between(start, Clock::now()), 2.0);
  }
  {
    // During a long back-off wait.
    LineRecorder lines;
    AgentTimings t;
    // A 30 s back-off, so that a stop returning within 2 s proves the wait is cut short rather
    // than run out.
    t.reconnect_min_s = 30;
    server.kill();
    RunningAgent agent(server.url(), t);
    ASSERT_TRUE(lines.wait_for("[agent] connection ended: "));
    const auto start = Clock::now();
    agent.stop();
    EXPECT_LT(seconds_between(start, Clock::now()), 2.0);
  }
}

TEST(Connection, StopBeforeRunMeansNoConnection) {
  LineRecorder lines;
  WsTestServer server;
  auto platform = make_native_platform();
  DesktopAgent agent(test_config(server.url()), *platform,
                     AgentSettings::from_environment(fast_timings()));
  // Calling `stop()` before `run()` makes `run()` return without connecting. The test would hang
  // if `run` waited for a later stop.
  agent.stop();
  agent.run();
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(lines.matching("[agent] connecting").empty());
}

TEST(Connection, UnansweredPingsEndTheConnection) {
  LineRecorder lines;
  WsTestServer server;
  AgentTimings t = fast_timings();
  // Pings every 0.2 s, with 0.2 s allowed for each pong.
  t.ping_interval_s = 0.2;
  t.ping_timeout_s = 0.2;
  // The server's read stops after the next message it takes, so keep messages coming.
  t.heartbeat_interval_s = 0.1;
  RunningAgent agent(server.url(), t);
  auto first = server.connection(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(next_json(*first)["type"], "hello-device");
  // Answered pings keep the connection: several intervals pass without a reconnect.
  EXPECT_FALSE(server.connection(1, 1s));
  first->stop_reading();
  ASSERT_TRUE(lines.wait_for("[agent] websocket error: ping/pong timed out"));
  auto second = server.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(next_json(*second)["type"], "hello-device");
}

class TlsConnection : public ::testing::Test {
 protected:
  // Writes the test CA to a temporary file and points SSL_CERT_FILE at it, so the TLS stack trusts
  // that CA as its default store. Any earlier value is saved first.
  void SetUp() override {
    std::ofstream(dir_ / "ca.pem") << ca_.ca().cert_pem;
    const char* old = getenv("SSL_CERT_FILE");
    if (old) old_cert_file_ = old;
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  // Restores the saved SSL_CERT_FILE, or removes it when none was set, so later tests see the
  // original trust store.
  void TearDown() override {
    if (old_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  test::TempDir dir_;
  test::TestCa ca_;
  std::optional<std::string> old_cert_file_;
};

TEST_F(TlsConnection, ConnectsToATrustedServer) {
  LineRecorder lines;
  // The certificate is issued for "localhost" and the URL uses that name, so both the chain and
  // the host name check out.
  WsTestServer server(ca_.issue({"localhost"}));
  RunningAgent agent(server.url("localhost"), fast_timings());
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  EXPECT_EQ(next_json(*conn)["type"], "hello-device");
  EXPECT_TRUE(lines.wait_for("[agent] connecting wss://localhost:" + std::to_string(server.port()) +
                             "/ws"));
}

// Both cases fail during the TLS handshake, before the WebSocket layer, so the server never counts
// a connection. The agent must also never log "connected".
TEST_F(TlsConnection, RefusesUntrustedOrMismatchedCertificates) {
  struct Case {
    const char* what;
    test::PemPair cert;
  };
  const Case cases[] = {
      {"self-signed", test::self_signed({"localhost"})},
      {"other host name", ca_.issue({"relay.other.example"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineRecorder lines;
    WsTestServer server(c.cert);
    RunningAgent agent(server.url("localhost"), fast_timings());
    auto ended = lines.wait_for("[agent] connection ended: ", 2);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->text.find("certificate verify failed"), std::string::npos) << ended->text;
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_TRUE(lines.matching("[agent] connected").empty());
  }
}

}  // namespace
}  // namespace orvi
