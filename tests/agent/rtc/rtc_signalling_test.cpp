// WebRTC requests and signalling against a real WebSocket server on loopback: what the agent
// answers with a working stack, without one (built without it, or none found at run time),
// and without screen permission. A marker message after each step proves that nothing else
// was sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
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
  // Until video sessions exist nobody is offered them, stack or not.
  EXPECT_EQ(hello["rtcCapabilities"], unavailable_capabilities());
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
