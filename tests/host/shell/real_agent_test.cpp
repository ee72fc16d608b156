// The host supervising the real agent (the bridge-mode test program, the agent as it runs on
// a Mac) against a stand-in relay on loopback.

#include <nlohmann/json.hpp>

#include "common/bridge_lines.h"
#include "tests/host/shell/host_fixture.h"
#include "tests/support/relay_messages.h"
#include "tests/support/ws_test_server.h"

namespace orvi::host::test {
namespace {

using json = nlohmann::json;
using orvi::test::next_message_of;
using orvi::test::WsTestServer;

class RealAgent : public HostTest {
 protected:
  RealAgent() : home_env_("HOME", tmp_.path().string()) {
    const auto folder = tmp_ / "Library" / "Application Support" / "ORVI-Farsee";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "agent.json") << json{
        {"server", server_.url()},
        {"deviceId", "AB12-CD34"},
        {"verificationCode", "042917"},
        {"name", "host test"}}.dump();
    // The relay's own descriptors are not the host's.
    fds_before_ = open_fd_count();
  }

  AppDelegate& launch() {
    auto s = settings();
    s.agent_path = MAC_BRIDGE_AGENT;
    auto& host = make(s);
    host.applicationDidFinishLaunching();
    return host;
  }

  WsTestServer server_;
  orvi::test::ScopedEnv home_env_;
};

TEST_F(RealAgent, IdentityStatusPermissionsAndInputThroughTheHost) {
  auto& host = launch();
  EXPECT_EQ(host.idValue.text(), "AB12-CD34");
  EXPECT_EQ(host.codeValue.text(), "042917");
  EXPECT_EQ(host.serverValue.text(), server_.url());

  host.startClicked();
  EXPECT_EQ(host.statusLabel.text(), "正在连接服务器");
  auto relay = server_.connection(0);
  ASSERT_TRUE(relay);
  const json hello = next_message_of(*relay, "hello-device");
  EXPECT_EQ(hello["permissions"], (json{{"screenCapture", true}, {"inputControl", false}}));
  ASSERT_TRUE(status_becomes("在线，等待 H5 控制"));
  const pid_t pid = host.agentPid();
  host.startClicked();
  EXPECT_EQ(host.agentPid(), pid);

  // Accessibility granted while it runs: the agent's next status says so; nothing restarts.
  permissions_.set_input(true);
  scheduler_.advance(1500ms);
  const json status = next_message_of(*relay, "status");
  EXPECT_EQ(status["permissions"], (json{{"screenCapture", true}, {"inputControl", true}}));
  EXPECT_EQ(host.agentPid(), pid);

  // A controller taps: the agent hands the command to the host's input worker.
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  EXPECT_FALSE(next_message_of(*relay, "status").is_null());
  // Frames as the capture stream would send them, until one reaches the relay: the tap is then
  // read in its geometry.
  const std::string jpeg("\xFF\xD8 JPEG \xFF\xD9", 10);
  auto frame_forwarded = [&] {
    const auto all = relay->all();
    return std::any_of(all.begin(), all.end(), [](const auto& m) { return m.binary; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!frame_forwarded() && std::chrono::steady_clock::now() < deadline) {
    host.writeAgentInput(bridge::frame_bytes_line({1280, 720, 1440, 900, 10, 42}) + "\n" + jpeg);
    host.agentInputQueue.drain();
    eventually_within(100ms, frame_forwarded);
  }
  ASSERT_TRUE(frame_forwarded());
  relay->send_text(R"({"type":"input","action":"tap","x":640,"y":360,"inputId":"t"})");
  EXPECT_EQ(next_message_of(*relay, "input-result")["ok"], true);
  ASSERT_TRUE(eventually([&] { return !input_->events().empty(); }));
  EXPECT_TRUE(
      input_->events()[0].starts_with(R"(post {"type":"input","action":"tap","x":720,"y":450,)"))
      << input_->events()[0];

  host.stopClicked();
  EXPECT_EQ(host.statusLabel.text(), "已停止");
  EXPECT_TRUE(relay->wait_closed());
  ASSERT_TRUE(eventually([&] { return process_gone(pid) && host.agentOutputDrained(); }));
  scheduler_.advance(1000ms);
  EXPECT_EQ(host.statusLabel.text(), "已停止");
}

TEST_F(RealAgent, RestartBringsANewAgentWithTheTrustOfNow) {
  auto& host = launch();
  host.startClicked();
  auto first = server_.connection(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(next_message_of(*first, "hello-device")["permissions"]["inputControl"], false);
  const pid_t old_pid = host.agentPid();

  permissions_.set_input(true);
  host.restartAgent();
  EXPECT_TRUE(first->wait_closed());
  scheduler_.advance(400ms);
  ASSERT_TRUE(host.agentRunning());
  EXPECT_NE(host.agentPid(), old_pid);
  auto second = server_.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(next_message_of(*second, "hello-device")["permissions"]["inputControl"], true);
  ASSERT_TRUE(eventually([&] { return process_gone(old_pid); }));
  scheduler_.run_posted();
  EXPECT_TRUE(host.agentRunning());
}

}  // namespace
}  // namespace orvi::host::test
