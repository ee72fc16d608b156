// The X server going away under the agent and coming back: screen, input and clipboard fail
// with their errors while it is gone, the process and its relay connection go on, and
// everything works again once a server runs on the display.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "agent/platform/platform.h"
#include "tests/support/line_recorder.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"
#include "tests/support/scoped_env.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/x_input_recorder.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;

// An X server that can be killed and started again on the same display number. The number
// is picked far above the ones that Xvfb -displayfd hands out from 0 upwards, so that no
// other test's server takes it while ours is away.
class RestartableX {
 public:
  RestartableX() {
    const int first = 300 + static_cast<int>(getpid() % 500);
    for (number_ = first; number_ < first + 20 && !start(); ++number_) {
    }
    if (!server_) throw std::runtime_error("no free display number for Xvfb");
  }

  std::string display() const { return ":" + std::to_string(number_); }

  void kill() {
    server_->signal(SIGKILL);
    server_->wait(10s);
    server_.reset();
  }

  void restart() {
    if (!start()) throw std::runtime_error("Xvfb did not start again on " + display());
  }

 private:
  bool start() {
    auto server = std::make_unique<test::ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{display(), "-displayfd", "1", "-screen", "0",
                                                  "640x480x24", "-nolisten", "tcp", "-noreset"});
    // Xvfb writes the number once it accepts clients; it exits at once when it is taken.
    if (server->next_line(10s) != std::to_string(number_)) return false;
    server_ = std::move(server);
    return true;
  }

  int number_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST(XServerRestart, FacilitiesFailWhileTheServerIsGoneAndRecoverAfter) {
  RestartableX x;
  test::ScopedEnv display("DISPLAY", x.display());
  auto platform = make_native_platform();
  auto screen = platform->open_screen();
  auto input = platform->open_input();
  auto clipboard = platform->open_clipboard();
  const std::vector<std::pair<const char*, std::function<void()>>> uses = {
      {"grab", [&] { screen->grab(primary_area(screen->list_areas())); }},
      {"pointer", [&] { input->move_to(5, 5); }},
      {"key",
       [&] {
         input->key_down("a");
         input->key_up("a");
       }},
      {"clipboard write", [&] { clipboard->set_text("剪贴板 text"); }},
      {"clipboard read", [&] { clipboard->get_text(); }},
  };
  for (const auto& [name, use] : uses) EXPECT_NO_THROW(use()) << name << " before";

  x.kill();
  // Twice: the call that finds the connection lost, and one that finds no server to open.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, use] : uses) {
      EXPECT_THROW(use(), std::runtime_error) << name << " without a server, round " << round;
    }
  }

  x.restart();
  for (const auto& [name, use] : uses) EXPECT_NO_THROW(use()) << name << " after";
  test::XInputRecorder other(x.display());
  EXPECT_EQ(other.read_clipboard(), "剪贴板 text") << "served on the new server";
}

// A stand-in relay that acknowledges every frame, so that frames never stop for lack of one.
class Relay {
 public:
  explicit Relay(std::shared_ptr<test::WsTestServer::Connection> c) : c_(std::move(c)) {}

  // The next message of `type`; null when none came in time.
  json next(const std::string& type, Clock::duration timeout = 15s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto m = c_->next(deadline - Clock::now());
      if (!m) break;
      json j = json::parse(m->data);
      if (j["type"] == "frame")
        c_->send_text(json{{"type", "frame-ack"}, {"frameId", j["frameId"]}}.dump());
      if (j["type"] == type) return j;
    }
    return json();
  }

  json input(int id) {
    c_->send_text(json{
        {"type", "input"}, {"inputId", std::to_string(id)}, {"action", "tap"}, {"x", 10}, {"y", 10}}
                      .dump());
    return next("input-result");
  }

  test::WsTestServer::Connection& connection() { return *c_; }

 private:
  std::shared_ptr<test::WsTestServer::Connection> c_;
};

TEST(XServerRestart, TheAgentStaysOnTheRelayAndResumesCaptureAndInput) {
  RestartableX x;
  test::ScopedEnv display("DISPLAY", x.display());
  test::LineRecorder lines;
  test::WsTestServer server;
  AgentTimings t;
  t.reconnect_min_s = 0.1;
  test::RunningAgent agent(server.url(), t);
  auto c = server.connection(0);
  ASSERT_TRUE(c);
  Relay relay(c);
  relay.connection().send_text(
      R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  ASSERT_FALSE(relay.next("frame").is_null());
  EXPECT_EQ(relay.input(1)["ok"], true);

  x.kill();
  EXPECT_TRUE(lines.wait_for("[agent] capture failed: ", 1, 15s));
  const json failed = relay.input(2);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());

  x.restart();
  EXPECT_FALSE(relay.next("frame").is_null()) << "capture resumed";
  EXPECT_EQ(relay.input(3)["ok"], true) << "input resumed";
  EXPECT_TRUE(agent->connected);
  EXPECT_EQ(server.connection_count(), 1u) << "the relay connection stayed";
}

}  // namespace
}  // namespace orvi
