// WebRTC requests and signalling against a real WebSocket server on loopback: what the agent
// answers with a working stack, without one (built without it, or none found at run time),
// and without screen permission. A marker message after each step proves that nothing else
// was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/rtc/rtc_capabilities.h"
#include "agent/rtc/rtc_stack.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/line_recorder.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::WsTestServer;

json next_json(WsTestServer::Connection& c) {
  auto m = c.next(10s);
  if (!m) return json();
  return json::parse(m->data);
}

// An offer for a session nobody requested: "failed" for session "marker" with a working
// stack and without one.
constexpr const char* MARKER = R"({"type":"rtc-offer","sessionId":"marker","sdp":"v=0"})";

// Sends `message`, then the marker; everything the agent sent before the marker's answer.
std::vector<json> replies_to(WsTestServer::Connection& c, const std::string& message) {
  c.send_text(message);
  c.send_text(MARKER);
  std::vector<json> replies;
  for (json m = next_json(c); !m.is_null(); m = next_json(c)) {
    if (m["type"] == "rtc-state" && m["sessionId"] == "marker") return replies;
    replies.push_back(m);
  }
  ADD_FAILURE() << "the marker was never answered";
  return replies;
}

json failed(const std::string& session_id, const std::string& error,
            const std::string& device_id = "AB12-CD34") {
  return {{"type", "rtc-state"},
          {"sessionId", session_id},
          {"deviceId", device_id},
          {"state", "failed"},
          {"selectedCandidateType", "unknown"},
          {"error", error}};
}

json unavailable_capabilities() {
  return {{"webrtc", false},       {"video", false},          {"dataChannel", false},
          {"localNetwork", true},  {"codecs", json::array()}, {"maxFps", 0},
          {"version", RTC_VERSION}};
}

json available_capabilities() {
  return {{"webrtc", true},
          {"video", true},
          {"dataChannel", true},
          {"localNetwork", true},
          {"codecs", {"H264", "VP8"}},
          {"maxFps", RTC_TARGET_FPS},
          {"version", RTC_VERSION}};
}

struct Step {
  const char* name;
  std::string message;
  std::vector<json> with_stack;
  std::vector<json> without_stack;
};

TEST(RtcSignalling, RefusalsAndErrorCodes) {
  const std::string unavailable = RTC_UNAVAILABLE_CODE;
  const Step steps[] = {
      {"an offer for a session never requested",
       R"({"type":"rtc-offer","sessionId":"s1","sdp":"v=0\r\n"})",
       {failed("s1", "bad_rtc_session")},
       {failed("s1", unavailable)}},
      {"an empty offer for a session never requested: the session is looked up first",
       R"({"type":"rtc-offer","sessionId":"s1","sdp":""})",
       {failed("s1", "bad_rtc_session")},
       {failed("s1", unavailable)}},
      {"a candidate for a session never requested",
       R"({"type":"rtc-ice-candidate","sessionId":7,"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host"}})",
       {failed("7", "bad_rtc_session")},
       {failed("7", unavailable)}},
      {"stopping a session that does not exist says nothing",
       R"({"type":"rtc-stopped","sessionId":"s1"})",
       {},
       {}},
      {"a request without a session id",
       R"({"type":"rtc-request"})",
       {},
       {failed("", unavailable)}},
  };
  test::LineRecorder lines;
  WsTestServer server;
  test::RunningAgent agent(server.url(), AgentTimings{}, std::make_unique<test::FakePlatform>());
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  const json hello = next_json(*conn);
  ASSERT_EQ(hello["type"], "hello-device");
  const bool stack = rtc_available();
  EXPECT_EQ(hello["rtcCapabilities"],
            stack ? available_capabilities() : unavailable_capabilities());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(replies_to(*conn, step.message), stack ? step.with_stack : step.without_stack);
  }
  // With a stack, a request without a session id is logged and does nothing more.
  EXPECT_EQ(lines.matching("[agent] rtc requested session=").size(), stack ? 1u : 0u);
}

TEST(RtcSignalling, RequestWithoutScreenPermissionSendsTheStatus) {
  auto platform = std::make_unique<test::FakePlatform>();
  platform->conventions = test::mac_conventions();
  platform->screen_trusted = false;
  WsTestServer server;
  test::RunningAgent agent(server.url(), AgentTimings{}, std::move(platform));
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  ASSERT_EQ(next_json(*conn)["type"], "hello-device");
  const auto replies = replies_to(*conn, R"({"type":"rtc-request","sessionId":"s2"})");
  if (!rtc_available()) {
    EXPECT_EQ(replies, (std::vector<json>{failed("s2", RTC_UNAVAILABLE_CODE)}));
    return;
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], failed("s2", "screen_not_ready"));
  EXPECT_EQ(replies[1]["type"], "status");
  EXPECT_EQ(replies[1]["permissions"]["screenCapture"], false);
}

json state(const std::string& session_id, const std::string& state_name) {
  return {{"type", "rtc-state"},
          {"sessionId", session_id},
          {"deviceId", "AB12-CD34"},
          {"state", state_name},
          {"selectedCandidateType", "unknown"},
          {"error", ""}};
}

std::string request(const std::string& session_id, const std::string& ice = "[]") {
  return R"({"type":"rtc-request","sessionId":")" + session_id + R"(","iceServers":)" + ice + "}";
}

// Sessions are made on request, before any offer: the limit, replacing one under the same ID
// and the failures that end a session.
TEST(RtcSessions, LimitReplaceAndFailedStarts) {
  if (!rtc_available()) GTEST_SKIP() << "no WebRTC stack here";
  test::LineRecorder lines;
  WsTestServer server;
  test::RunningAgent agent(server.url(), AgentTimings{}, std::make_unique<test::FakePlatform>());
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  ASSERT_EQ(next_json(*conn)["type"], "hello-device");
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_EQ(replies_to(*conn, request(id)), std::vector<json>{state(id, "checking")}) << id;
  }
  EXPECT_EQ(replies_to(*conn, request("e")),
            std::vector<json>{failed("e", "too_many_rtc_sessions")});
  // The same ID again replaces its session: "checking" again, and still four.
  EXPECT_EQ(replies_to(*conn, request("b")), std::vector<json>{state("b", "checking")});
  EXPECT_EQ(replies_to(*conn, request("e")),
            std::vector<json>{failed("e", "too_many_rtc_sessions")});
  // A stopped one makes room.
  EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-stopped","sessionId":"a"})"), std::vector<json>{});
  EXPECT_EQ(replies_to(*conn, request("e")), std::vector<json>{state("e", "checking")});

  // An offer the agent cannot answer fails its session, which is closed with it: a second
  // offer finds no session.
  const std::string audio_only =
      R"({"type":"rtc-offer","sessionId":"c","sdp":"v=0\r\nm=audio 9 RTP/SAVPF 111\r\n"})";
  const auto replies = replies_to(*conn, audio_only);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["state"], "failed");
  EXPECT_NE(replies[0]["error"].get<std::string>().find("no video"), std::string::npos);
  EXPECT_EQ(replies_to(*conn, audio_only), std::vector<json>{failed("c", "bad_rtc_session")});
  EXPECT_EQ(replies_to(*conn, request("f")), std::vector<json>{state("f", "checking")});

  EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-stopped","sessionId":"f"})"), std::vector<json>{});

  // Malformed ICE servers fail the start; the texts carry no credential.
  const struct {
    const char* ice;
    const char* error;
  } malformed[] = {
      {R"([{"urls":"stun:10.99.0.1"}, 5])", "iceServers entry 2 is not an object"},
      {R"([{"urls":"turn:secret-user:secret-pass@10.99.0.1:3478"}])",
       "a TURN server without a username and a credential"},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.ice);
    EXPECT_EQ(replies_to(*conn, request("g", m.ice)), std::vector<json>{failed("g", m.error)});
    EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-offer","sessionId":"g","sdp":"v=0"})"),
              std::vector<json>{failed("g", "bad_rtc_session")});
  }
  EXPECT_EQ(lines.matching("[agent] rtc start failed session=g: ").size(), 2u);
  for (const auto& line : lines.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos);
}

class GreyScreen : public GrabContext {
 public:
  std::vector<CaptureArea> list_areas() override { return {{0, 0, 64, 48}}; }
  ImageView grab(const CaptureArea&) override { return {pixels_.data(), 64, 48, 64 * 4}; }

 private:
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(64 * 48 * 4, 0x80);
};

std::vector<json> without_frames(std::vector<json> messages) {
  std::erase_if(messages, [](const json& m) { return m["type"] == "frame"; });
  return messages;
}

// A WebRTC session takes over from JPEG frames, and when it ends they do not come back by
// themselves: the controller has to ask again.
TEST(RtcSessions, RelayCaptureEndsForWebRtcAndWaitsForANewControlRequest) {
  if (!rtc_available()) GTEST_SKIP() << "no WebRTC stack here";
  test::LineRecorder lines;
  auto platform = std::make_unique<test::FakePlatform>();
  platform->open = [] { return std::make_unique<GreyScreen>(); };
  AgentTimings timings;
  timings.frame_interval_s = 0.02;
  WsTestServer server;
  test::RunningAgent agent(server.url(), timings, std::move(platform));
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  ASSERT_EQ(next_json(*conn)["type"], "hello-device");
  auto next_frame = [&] {
    for (json m = next_json(*conn); !m.is_null(); m = next_json(*conn)) {
      if (m["type"] == "frame") return m;
    }
    return json();
  };
  conn->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  ASSERT_FALSE(next_frame().is_null());

  EXPECT_EQ(without_frames(replies_to(*conn, request("s1"))),
            std::vector<json>{state("s1", "checking")});
  EXPECT_TRUE(lines.wait_for("[agent] stopping websocket relay capture for rtc"));
  EXPECT_FALSE(agent->capture_requested);
  EXPECT_TRUE(agent->control_sessions().empty());

  // The capture worker ends at its next look at the marks; frames it sent before go by.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (agent->capture_worker_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(agent->capture_worker_alive());
  EXPECT_EQ(without_frames(replies_to(*conn, R"({"type":"rtc-stopped","sessionId":"s1"})")),
            std::vector<json>{});
  EXPECT_FALSE(agent->rtc_capture_active());
  // Acknowledged, the frames sent before would make room for more, were capture still wanted.
  conn->send_text(R"({"type":"frame-ack","frameId":1000})");
  EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-stopped","sessionId":"none"})"), std::vector<json>{});
  EXPECT_FALSE(agent->capture_requested);

  conn->send_text(R"({"type":"control-request","sessionId":"c2","controllerCount":1})");
  EXPECT_FALSE(next_frame().is_null());
}

// The names of the process's threads, sorted.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An offer as a browser makes it: video to receive and the data channel. Nobody answers its
// candidates, so the session streams into a connection that never comes up.
std::string browser_offer(const std::string& session_id) {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:tSt1\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
      "45:67:89\r\na=setup:actpass\r\n";
  const std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +
      transport +
      "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"
      "a=rtcp-fb:96 nack pli\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
      transport + "a=mid:1\r\na=sctp-port:5000\r\n";
  return json{{"type", "rtc-offer"}, {"sessionId", session_id}, {"sdp", sdp}}.dump();
}

// A session's threads (the pipeline's, the ICE agent's) end when the session is stopped, and
// the engine's own when the agent goes: the count of the process's threads comes back to
// where it was each time.
TEST(RtcSessions, ThreadsEndWithTheirSessionAndTheEngine) {
  if (!rtc_available()) GTEST_SKIP() << "no WebRTC stack here";
  // Back to no more threads than `before` within a deadline (a thread leaves the list a moment
  // after it is joined), and none of webrtcbin's own left. GStreamer keeps idle streaming
  // threads in a pool for a while and ends them when it likes, so there may be fewer.
  auto back_to = [](const std::vector<std::string>& before) -> testing::AssertionResult {
    auto settled = [&](const std::vector<std::string>& names) {
      return names.size() <= before.size() &&
             std::none_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("webrtcbin"); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto names = thread_names();
    while (!settled(names) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      names = thread_names();
    }
    if (settled(names)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << json(names).dump() << " after " << json(before).dump();
  };
  std::optional<std::vector<std::string>> without_agent;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      auto platform = std::make_unique<test::FakePlatform>();
      platform->open = [] { return std::make_unique<GreyScreen>(); };
      WsTestServer server;
      test::RunningAgent agent(server.url(), AgentTimings{}, std::move(platform));
      auto conn = server.connection(0);
      ASSERT_TRUE(conn);
      ASSERT_EQ(next_json(*conn)["type"], "hello-device");
      // The first round starts what the stack keeps for the process; the second is measured.
      const auto idle = thread_names();
      for (const char* id : {"s1", "s2"}) {
        SCOPED_TRACE(id);
        auto replies = replies_to(*conn, request(id));
        // The session before may still be trickling candidates.
        std::erase_if(replies, [&](const json& m) { return m["sessionId"] != id; });
        EXPECT_EQ(replies, std::vector<json>{state(id, "checking")});
        conn->send_text(browser_offer(id));
        json answer;
        for (json m = next_json(*conn); !m.is_null(); m = next_json(*conn)) {
          if (m["type"] == "rtc-answer") {
            answer = m;
            break;
          }
        }
        ASSERT_EQ(answer["sessionId"], id);
        EXPECT_GT(thread_names().size(), idle.size());
        conn->send_text(R"({"type":"rtc-stopped","sessionId":")" + std::string(id) + "\"}");
        if (round == 1) {
          EXPECT_TRUE(back_to(idle));
        }
      }
    }
    if (round == 0) {
      without_agent = thread_names();
    } else {
      EXPECT_TRUE(back_to(*without_agent));
    }
  }
}

// The agent program built without WebRTC, and the full one where GStreamer finds no plugins
// at all: both announce no WebRTC and refuse every request with the same code.
TEST(RtcSignalling, ProgramWithoutUsableStackRefusesEveryRequest) {
  struct Program {
    const char* name;
    std::string binary;
    test::EnvChanges env;
  };
  test::TempDir home;
  std::vector<Program> programs{{"no GStreamer plugins",
                                 ORVI_AGENT_BINARY,
                                 {{"GST_PLUGIN_SYSTEM_PATH_1_0", ""},
                                  {"GST_PLUGIN_PATH_1_0", ""},
                                  {"GST_REGISTRY_1_0", (home.path() / "registry.bin").string()}}}};
#ifdef ORVI_AGENT_WITHOUT_WEBRTC_BINARY
  programs.push_back({"built without WebRTC", ORVI_AGENT_WITHOUT_WEBRTC_BINARY, {}});
#endif
  for (auto& program : programs) {
    SCOPED_TRACE(program.name);
    WsTestServer server;
    program.env.emplace("HOME", home.path().string());
    program.env.emplace("DISPLAY", std::nullopt);
    test::ChildProcess agent(program.binary, {"--nogui", "--server", server.url()}, program.env);
    auto conn = server.connection(0);
    ASSERT_TRUE(conn);
    const json hello = next_json(*conn);
    ASSERT_EQ(hello["type"], "hello-device");
    EXPECT_EQ(hello["rtcCapabilities"], unavailable_capabilities());
    const std::string code = RTC_UNAVAILABLE_CODE;
    EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-request","sessionId":"a"})"),
              (std::vector<json>{failed("a", code, hello["id"])}));
    EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-ice-candidate","sessionId":"a"})"),
              (std::vector<json>{failed("a", code, hello["id"])}));
    EXPECT_EQ(replies_to(*conn, R"({"type":"rtc-stopped","sessionId":"a"})"), std::vector<json>{});
    if (rtc_available() && program.binary == ORVI_AGENT_BINARY) {
      // A build with WebRTC says why it has none.
      EXPECT_TRUE(agent.wait_for_line(
          "[agent] webrtc unavailable: missing GStreamer elements: webrtcbin", 5s));
    }
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(5s), 0);
  }
}

}  // namespace
}  // namespace orvi
