// The orvi-agent-helper program as a user and the host app run it: command line, identity
// lines, the one-shot permission modes and the headless run.

#include "agent/core/entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/platform/mac/platform_mac.h"
#include "tests/support/line_recorder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EnvChanges;
using test::ProcessResult;

// Runs the agent binary as a child process, with HOME set to a temporary directory and DISPLAY
// removed unless a test supplies one, and checks its exit code, stdout and stderr. The tests cover
// help text, rejected command lines, identity creation and reuse, server normalisation, the
// one-shot permission modes, config write failures, headless runs and how quickly SIGINT and
// SIGTERM end it. Two of these tests start a virtual X display, and one preloads a resolver that
// never answers. The macOS permission branches run in-process through `agent_main`, with fake
// frameworks selected by library path and environment switches.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AgentProgram : public ::testing::Test {
 protected:
  // `emplace` leaves keys the caller already set, so a DISPLAY passed by a test wins over the
  // default of none.
  ProcessResult run(const std::vector<std::string>& args, EnvChanges env = {}) {
    env.emplace("HOME", home_.path().string());
    env.emplace("DISPLAY", std::nullopt);
    return test::run_process(ORVI_AGENT_BINARY, args, env);
  }
  fs::path config_path() const { return home_ / ".config/orvi-farsee/agent.json"; }

  test::TempDir home_;
};

TEST_F(AgentProgram, HelpListsEveryOption) {
  for (const char* flag : {"-h", "--help"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* text :
         {"ORVI Farsee Desktop Agent", "--server", "Server URL, default production HTTPS endpoint",
          "--config", "Custom config file path", "Print saved device id/code and exit",
          "Run without the desktop status window",
          "Trigger one macOS screen capture permission check and exit",
          "Check macOS screen capture permission without prompting",
          "Trigger one macOS accessibility permission request and exit",
          "Check macOS accessibility permission without prompting"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
  }
  // Printing help must not create the config file.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(AgentProgram, BadCommandLinesExitTwoAndWriteNothing) {
  // An unknown flag, a stray positional argument, --server and --config each missing their value,
  // and a flag given a value. All must exit 2 with usage on stderr and nothing created.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"stray"}, {"--server"}, {"--show-id", "--config"}, {"--nogui=maybe"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--check-accessibility-permission"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(AgentProgram, FirstRunCreatesTheIdentityAndLaterRunsKeepIt) {
  const auto first = run({"--show-id"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto lines = split_lines(first.out);
  ASSERT_EQ(lines.size(), 5u) << first.out;
  EXPECT_EQ(lines[0], "ORVI Farsee Desktop Agent 0.1.21");
  EXPECT_TRUE(lines[1].starts_with("设备 ID: "));
  EXPECT_TRUE(lines[2].starts_with("验证码: "));
  EXPECT_EQ(lines[3], "服务器: https://relay.orvi-farsee.example");
  EXPECT_EQ(lines[4], "配置文件: " + config_path().string());

  // The id and code printed on the console must be the ones stored in the config file.
  const auto stored = nlohmann::json::parse(read_file(config_path()));
  const std::string id = lines[1].substr(std::string("设备 ID: ").size());
  const std::string code = lines[2].substr(std::string("验证码: ").size());
  EXPECT_EQ(stored["deviceId"], id);
  EXPECT_EQ(stored["verificationCode"], code);
  EXPECT_EQ(code.size(), 6u);

  const auto again = run({"--show-id"});
  // Identical output on a second run shows the stored identity is read back, not generated again.
  EXPECT_EQ(again.out, first.out);
}

TEST_F(AgentProgram, ServerOptionIsNormalisedAndStaysInEffect) {
  const auto set = run({"--show-id", "--server", "  relay.example.net:8443/ "});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(split_lines(set.out)[3], "服务器: https://relay.example.net:8443");
  const auto later = run({"--show-id"});
  EXPECT_EQ(split_lines(later.out)[3], "服务器: https://relay.example.net:8443");
  // A cleartext address of another host is stored as given; it is refused only on connect.
  const auto cleartext = run({"--show-id", "--server", "http://relay.example.net"});
  EXPECT_EQ(split_lines(cleartext.out)[3], "服务器: http://relay.example.net");
}

TEST_F(AgentProgram, PermissionModesOnLinux) {
  struct Case {
    std::vector<std::string> args;
    const char* line;  // nullptr: only the five start-up lines
    int exit_code;
  };
  // --show-id takes precedence over a permission mode, giving only the five start-up lines. When
  // both checks are given, the screen check answers and exits 1.
  const Case cases[] = {
      {{"--show-id", "--check-screen-permission"}, nullptr, 0},
      {{"--check-screen-permission"}, "Screen capture permission check is not available.", 1},
      {{"--check-screen-permission", "--check-accessibility-permission"},
       "Screen capture permission check is not available.",
       1},
      {{"--check-accessibility-permission"}, "Accessibility permission is available.", 0},
      {{"--request-accessibility-permission"}, "Accessibility permission is available.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Removing the config before each run shows every mode creates the identity before answering.
    fs::remove(config_path());
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), c.line ? 6u : 5u) << r.out;
    if (c.line) {
      EXPECT_EQ(lines[5], c.line);
    }
    EXPECT_TRUE(fs::exists(config_path()));
  }
}

TEST_F(AgentProgram, RequestScreenPermissionTakesAScreenshot) {
  // With no DISPLAY the screenshot fails, so the sixth line reports a failure; a virtual display
  // then lets it succeed.
  const auto no_display = run({"--request-screen-permission"});
  EXPECT_EQ(no_display.exit_code, 1);
  const auto failed = split_lines(no_display.out);
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_TRUE(failed[5].starts_with("Screen capture permission check failed: ")) << failed[5];

  test::Xvfb x("640x480x24");
  const auto r = run({"--request-screen-permission"}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(split_lines(r.out).back(), "Screen capture permission is available.");
}

TEST_F(AgentProgram, UnwritableConfigurationStopsStartUp) {
  // A regular file where the config's parent folder should be makes creating the config path fail.
  std::ofstream(home_ / "blocker") << "a file where a folder should be";
  const auto r = run({"--show-id", "--config", (home_ / "blocker/agent.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

// A rename could replace the read-only file all the same; start-up must stop instead. The
// file's owner runs the agent: root may write any file, so as root the agent runs as nobody.
TEST_F(AgentProgram, ReadOnlyConfigurationStopsStartUp) {
  const auto first = run({"--show-id"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string stored = read_file(config_path());
  fs::permissions(config_path(), fs::perms::owner_read, fs::perm_options::replace);

  ProcessResult r;
  // As root, the whole home tree is handed to kNobody with lchown (links themselves, not their
  // targets). The binary then runs through setpriv with that uid and gid and no extra groups, so
  // the read-only bit actually applies.
  if (geteuid() == 0) {
    constexpr int kNobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(chown(home_.path().c_str(), kNobody, kNobody), 0);
    r = test::run_process(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", ORVI_AGENT_BINARY, "--show-id"},
        {{"HOME", home_.path().string()}, {"DISPLAY", std::nullopt}});
  } else {
    r = run({"--show-id"});
  }
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(config_path().string()), std::string::npos) << r.err;
  // The config contents are unchanged, so nothing was written or replaced.
  EXPECT_EQ(read_file(config_path()), stored);
}

TEST_F(AgentProgram, HeadlessRunsUntilInterrupted) {
  test::WsTestServer server;
  // Runs once with --nogui and once without it. With no DISPLAY the second run falls back to
  // headless and must log a line mentioning background mode.
  for (const bool nogui : {true, false}) {
    SCOPED_TRACE(nogui ? "--nogui" : "no toolkit");
    std::vector<std::string> args{"--server", server.url()};
    if (nogui) args.push_back("--nogui");
    test::ChildProcess agent(ORVI_AGENT_BINARY, args,
                             {{"HOME", home_.path().string()}, {"DISPLAY", std::nullopt}});
    std::vector<std::string> seen;
    while (auto line = agent.next_line(10s)) {
      seen.push_back(*line);
      if (*line == "[agent] connected") break;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "[agent] connected");
    const bool noticed = std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
      return l.find("background mode") != std::string::npos;
    });
    EXPECT_EQ(noticed, !nogui);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(5s), 0);
  }
  // One connection per run, so neither run reconnected before being interrupted.
  EXPECT_EQ(server.connection_count(), 2u);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The host app starts the next agent 0.4 s after it stopped one, so an interrupt must end the
// program within a second whatever the network or the desktop is doing. The bound checked
// here leaves room for a loaded test machine; it is far below what a wait for the gesture, the
// close handshake or the name look-up would take.
constexpr auto INTERRUPT_BOUND = 3s;

TEST_F(AgentProgram, AnInterruptCutsASwipeShortAndDoesNotWaitForTheServer) {
  using Kind = test::XInputEvent::Kind;
  test::Xvfb x("1280x800x24");
  test::XInputRecorder desktop(x.display());
  test::WsTestServer server;
  test::ChildProcess agent(ORVI_AGENT_BINARY, {"--nogui", "--server", server.url()},
                           {{"HOME", home_.path().string()}, {"DISPLAY", x.display()}});
  ASSERT_TRUE(agent.wait_for_line("[agent] connected", 10s));
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  // Starts a 5-second drag from x 100 to x 1100, long enough to still be under way when the signal
  // arrives.
  relay->send_text(nlohmann::json{
      {"type", "input"},
      {"action", "swipe"},
      {"x", 100},
      {"y", 100},
      {"x2", 1100},
      {"y2", 100},
      {"duration",
       5000}}.dump());
  ASSERT_TRUE(desktop.wait_for(Kind::button_press, 1));
  // The relay takes one more message, the status this asks for, and then reads nothing: the
  // agent's close frame will never be answered.
  relay->stop_reading();
  relay->send_text(R"({"type":"stop-control","controllerCount":0})");
  bool status_seen = false;
  while (auto m = relay->next(10s)) {
    if (nlohmann::json::parse(m->data)["type"] == "status") {
      status_seen = true;
      break;
    }
  }
  ASSERT_TRUE(status_seen);

  const auto signalled = std::chrono::steady_clock::now();
  // SIGTERM must end the program cleanly within INTERRUPT_BOUND, even though the gesture is still
  // running and the close frame will go unanswered.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(INTERRUPT_BOUND), 0);
  RecordProperty("exit_s", std::to_string(seconds_since(signalled)));
  ASSERT_TRUE(desktop.wait_for(Kind::button_release, 1));
  const auto release = desktop.events(Kind::button_release).front();
  EXPECT_EQ(release.button, 1u);
  // The button is released, so it is not left held, and at an x short of the swipe's end.
  EXPECT_LT(release.x, 1100) << "the gesture ended where it was, it was not played out";
}

TEST_F(AgentProgram, AnInterruptDoesNotWaitForANameLookUp) {
  std::string asan_options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  // The preloaded resolver comes before the sanitizer's runtime, which is harmless here.
  asan_options += ":verify_asan_link_order=0";
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "Ctrl-C again: at once" : "one termination request: after the grace");
    // The preloaded resolver never answers, so the agent stays blocked in the name look-up for
    // this host.
    test::ChildProcess agent(ORVI_AGENT_BINARY, {"--nogui", "--server", "https://relay.stuck.test"},
                             {{"HOME", home_.path().string()},
                              {"DISPLAY", std::nullopt},
                              {"LD_PRELOAD", HANGING_RESOLVER},
                              {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(agent.wait_for_line("[fake] resolving without an answer", 10s));
    const auto signalled = std::chrono::steady_clock::now();
    std::optional<int> status;
    if (again) {
      // Two signals sent before the process runs merge into one, so the second Ctrl-C is
      // repeated until the program is gone; only the second-interrupt path exits with 130.
      agent.signal(SIGINT);
      while (!status && std::chrono::steady_clock::now() < signalled + INTERRUPT_BOUND) {
        status = agent.wait(20ms);
        if (!status) agent.signal(SIGINT);
      }
    } else {
      agent.signal(SIGTERM);
      status = agent.wait(INTERRUPT_BOUND);
    }
    // Repeated SIGINT exits with 128 + SIGINT, while a single SIGTERM waits out the grace period
    // and exits 0.
    EXPECT_EQ(status, again ? 128 + SIGINT : 0);
    // Stores the measured exit time in the test report.
    RecordProperty(again ? "second_interrupt_exit_s" : "grace_exit_s",
                   std::to_string(seconds_since(signalled)));
  }
}

// The macOS branches, run here against our fake frameworks.
class MacPermissionModes : public ::testing::Test {
 protected:
  // `agent_main` runs in this process, so HOME is pointed at the temporary directory here and the
  // identity is written there.
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  void TearDown() override {
    unsetenv("FAKE_MAC_AX_TRUSTED");
    unsetenv("FAKE_MAC_SCREEN_TRUSTED");
  }

  // Builds a macOS platform from the given fake library for all three framework slots and runs one
  // mode. Returns the status and the sixth logged line, the one after the five start-up lines, or
  // a marker giving the line count when there are not six.
  std::pair<int, std::string> run(const char* library, const std::string& mode) {
    auto platform = make_mac_platform({library, library, library});
    test::LineRecorder lines;
    const int status = agent_main({mode}, *platform);
    const auto all = lines.lines();
    return {status, all.size() == 6 ? all[5].text : "<" + std::to_string(all.size()) + " lines>"};
  }

  test::TempDir home_;
};

TEST_F(MacPermissionModes, AnswerFromTheSystem) {
  struct Case {
    const char* library;
    const char* trusted;  // value of both fake trust switches
    const char* mode;
    int status;
    const char* line;
  };
  // The fake libraries set what the system reports. The full one honours the trust switches,
  // NOSCREEN lacks the screen check, so it reports "not available", and NOAX reports accessibility
  // as not granted even when trusted.
  const Case cases[] = {
      {FAKE_MAC_FULL, "1", "--check-screen-permission", 0,
       "Screen capture permission is available."},
      {FAKE_MAC_FULL, "0", "--check-screen-permission", 1,
       "Screen capture permission is not granted."},
      {FAKE_MAC_NOSCREEN, "1", "--check-screen-permission", 1,
       "Screen capture permission check is not available."},
      {FAKE_MAC_FULL, "1", "--request-screen-permission", 0,
       "Screen capture permission is available."},
      {FAKE_MAC_FULL, "0", "--request-screen-permission", 1,
       "Screen capture permission request was opened."},
      {FAKE_MAC_FULL, "1", "--check-accessibility-permission", 0,
       "Accessibility permission is available."},
      {FAKE_MAC_FULL, "0", "--check-accessibility-permission", 1,
       "Accessibility permission is not granted."},
      {FAKE_MAC_NOAX, "1", "--check-accessibility-permission", 1,
       "Accessibility permission is not granted."},
      {FAKE_MAC_FULL, "1", "--request-accessibility-permission", 0,
       "Accessibility permission is available."},
      {FAKE_MAC_FULL, "0", "--request-accessibility-permission", 1,
       "Accessibility permission request was opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " trusted=" + c.trusted);
    setenv("FAKE_MAC_AX_TRUSTED", c.trusted, 1);
    setenv("FAKE_MAC_SCREEN_TRUSTED", c.trusted, 1);
    const auto [status, line] = run(c.library, c.mode);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
}  // namespace orvi
