// orvi-host as a user runs it, end to end: our relay as a program on loopback, orvi-host
// starting by itself with both permissions granted and supervising the agent in bridge mode, on
// a private X server where an X client records its input, and a controller scripted over
// WebSocket. A tap from the controller travels relay → agent → host → XTEST → X client.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/relay/relay_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi::host::test {
namespace {

using namespace std::chrono_literals;
using orvi::test::ChildProcess;
using orvi::test::ChildStdio;
using orvi::test::Json;
using orvi::test::RelayClient;
using orvi::test::XInputEvent;

// The processes whose parent is `parent` now.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces and parentheses itself.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.insert(std::stoi(name));
  }
  return children;
}

std::string program_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string line_value(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

TEST(HostThroughRelay, TapFromAControllerReachesTheXClientThroughTheHost) {
  orvi::test::TempDir home;
  orvi::test::Xvfb xvfb("1280x800x24");
  orvi::test::XInputRecorder recorder(xvfb.display());

  // Logs on standard error come through the same pipe: the device's registration is awaited
  // there, since a controller asking for a device that is not online yet costs it attempts.
  ChildStdio merged;
  merged.merge_stderr = true;
  ChildProcess relay(ORVI_RELAY_BINARY,
                     {"--listen", "127.0.0.1", "--port", "0", "--upload-dir",
                      (home / "uploads").string(), "--log-level", "info"},
                     {}, merged);
  const auto listening = relay.wait_for_line("listening on", 10s);
  ASSERT_TRUE(listening);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*listening, m, std::regex(R"(http://127\.0\.0\.1:(\d+))")));
  const std::string relay_url = m[0].str();

  // The agent's settings where the agent finds them on a Mac, pointing at our relay; the
  // identity is the one its "--show-id" gives, as the host's window shows it.
  const auto folder = home / "Library" / "Application Support" / "ORVI-Farsee";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "agent.json") << Json{{"server", relay_url}}.dump();
  const orvi::test::EnvChanges env{{"HOME", home.path().string()},
                                   {"DISPLAY", xvfb.display()},
                                   {"ORVI_HOST_AGENT", MAC_BRIDGE_AGENT},
                                   // The window is the window tests' part. Without one on the X
                                   // server Qt starts no threads of its own (X events, D-Bus),
                                   // whose hand-offs ThreadSanitizer cannot follow, so this test
                                   // also checks the app's own threads under it.
                                   {"QT_QPA_PLATFORM", "offscreen"}};
  const auto identity = orvi::test::run_process(MAC_BRIDGE_AGENT, {"--show-id"}, env);
  ASSERT_EQ(identity.exit_code, 0) << identity.err;
  const std::string id = line_value(identity.out, "设备 ID: ");
  const std::string code = line_value(identity.out, "验证码: ");
  ASSERT_FALSE(id.empty() || code.empty()) << identity.out;

  // A test that fails half way must not leave the agent behind: the host is then killed,
  // which gives it no chance to end its agent.
  pid_t agent = -1;
  struct AgentReaper {
    pid_t& pid;
    ~AgentReaper() {
      if (pid > 0 && program_of(pid) == std::filesystem::path(MAC_BRIDGE_AGENT)) {
        ::kill(pid, SIGKILL);
      }
    }
  } reaper{agent};
  {
    ChildProcess host(ORVI_HOST_BINARY,
                      {"--auto-start", "--screen-permission=granted", "--input-permission=granted"},
                      env);
    ASSERT_TRUE(relay.wait_for_line(" online device=" + id, 30s));
    ASSERT_TRUE(eventually([&] {
      for (pid_t child : children_of(host.pid())) {
        if (program_of(child) == std::filesystem::path(MAC_BRIDGE_AGENT)) agent = child;
      }
      return agent > 0;
    }));

    auto controller = RelayClient::connect("ws" + relay_url.substr(4) + "/controller");
    controller->send_json(
        {{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}});
    const auto admitted = controller->wait_for("admitted", 10s);
    ASSERT_TRUE(admitted);
    const auto status = controller->wait_for("status", 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["permissions"]["inputControl"], true) << status->dump();

    // With no frame from the host yet, the agent passes the point through unscaled.
    controller->send_json(
        {{"type", "input"}, {"action", "tap"}, {"x", 1100}, {"y", 700}, {"inputId", "tap-1"}});
    const auto result = controller->wait_for("input-result", 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["inputId"], "tap-1");
    EXPECT_EQ((*result)["ok"], true) << result->dump();

    ASSERT_TRUE(recorder.wait_for(XInputEvent::Kind::button_release, 1, 20s));
    const auto presses = recorder.events(XInputEvent::Kind::button_press);
    const auto releases = recorder.events(XInputEvent::Kind::button_release);
    ASSERT_EQ(presses.size(), 1u);
    ASSERT_EQ(releases.size(), 1u);
    for (const auto& e : {presses[0], releases[0]}) {
      EXPECT_EQ(e.button, 1u);
      EXPECT_EQ(e.x, 1100);
      EXPECT_EQ(e.y, 700);
    }

    // Ctrl-C in a terminal: the host quits and takes its agent with it.
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(20s), 0);
    EXPECT_TRUE(controller->wait_for("device-offline", 10s));
  }
  EXPECT_TRUE(eventually([&] { return process_gone(agent); }, 10s));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(10s), 0);
}

}  // namespace
}  // namespace orvi::host::test
