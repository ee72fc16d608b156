// The agent as the host's child: start, stop, restart, its own end, writes into it, the
// one-shot runs, and the clean-up of earlier installations, with fake agents and tools.

#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/host/shell/host_fixture.h"
#include "tests/support/process.h"

namespace orvi::host::test {
namespace {

std::set<int> agent_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

using Supervision = HostTest;

TEST_F(Supervision, StartLaunchesOneAgentWithTheBridgeEnvironmentAndOnlyItsOwnDescriptors) {
  auto& host = make();
  host.startClicked();
  EXPECT_EQ(host.statusLabel.text(), "正在连接服务器");
  EXPECT_FALSE(host.startButton.enabled());
  EXPECT_TRUE(host.stopButton.enabled());
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t pid = agent_pid(0);
  EXPECT_EQ(agent_runs()[0], std::to_string(pid) + " --nogui");
  EXPECT_EQ(read_file(tmp_ / ("env-" + std::to_string(pid))),
            "ORVI_MAC_INPUT_BRIDGE=1\nORVI_MAC_INPUT_TRUSTED=0\nORVI_MAC_CAPTURE_BRIDGE=1\n"
            "ORVI_MAC_SCREEN_TRUSTED=1\n");

  host.startClicked();
  // The agent's own "connecting" line first, then the check a second after the launch.
  ASSERT_TRUE(eventually([&] { return statuses_.size() == 2; }));
  scheduler_.advance(1000ms);
  EXPECT_EQ(host.statusLabel.text(), "在线，等待 H5 控制");
  agent_stdin_through(pid, "marker");
  EXPECT_EQ(agent_runs().size(), 1u);
  EXPECT_EQ(host.agentPid(), pid);
  // Waiting for input now: standard streams, bash's own script descriptor, and what the test
  // process itself was given without close-on-exec. None of the host's pipes.
  for (int fd : agent_fds(pid)) {
    EXPECT_TRUE(fd <= 2 || fd == 255 || inherited_.contains(fd)) << "agent holds fd " << fd;
  }
}

TEST_F(Supervision, StopShowsStoppedAndTheLateExitOfTheStoppedAgentChangesNothing) {
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t pid = agent_pid(0);
  host.stopClicked();
  EXPECT_EQ(host.statusLabel.text(), "已停止");
  EXPECT_TRUE(host.startButton.enabled());
  EXPECT_FALSE(host.stopButton.enabled());
  EXPECT_FALSE(host.hasInputPipe());
  ASSERT_TRUE(eventually([&] { return process_gone(pid) && host.agentOutputDrained(); }));
  scheduler_.advance(2000ms);
  EXPECT_EQ(host.statusLabel.text(), "已停止");
  EXPECT_EQ(input_->events(), std::vector<std::string>{"release"});
}

TEST_F(Supervision, AnAgentThatEndsByItselfShowsServiceStoppedAndIsNotRestarted) {
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  host.writeAgentInput("quit\n");
  ASSERT_TRUE(status_becomes("服务已停止"));
  EXPECT_TRUE(host.startButton.enabled());
  EXPECT_FALSE(host.stopButton.enabled());
  EXPECT_FALSE(host.agentRunning());
  EXPECT_EQ(input_->events(), std::vector<std::string>{"release"});
  scheduler_.advance(10000ms);
  EXPECT_EQ(agent_runs().size(), 1u);
  EXPECT_EQ(scheduler_.pending_timers(), 0u) << "the permission timer outlived its agent";
}

TEST_F(Supervision, AnAgentIgnoringSigtermIsKilledAfterTheGraceAndItsLastWordsAreIgnored) {
  orvi::test::ScopedEnv stubborn("FAKE_AGENT", "stubborn");
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t pid = agent_pid(0);
  host.stopClicked();
  // On SIGTERM it prints a status text and an input command; neither may count.
  ASSERT_TRUE(eventually([&] { return process_gone(pid) && host.agentOutputDrained(); }));
  scheduler_.advance(1000ms);
  EXPECT_EQ(host.statusLabel.text(), "已停止");
  EXPECT_EQ(input_->events(), std::vector<std::string>{"release"});
}

TEST_F(Supervision, RestartTerminatesTheOldAgentAndStartsOneWithFreshTrustAfterTheDelay) {
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t old_pid = agent_pid(0);
  permissions_.set_input(true);
  host.restartAgent();
  EXPECT_EQ(host.statusLabel.text(), "正在连接服务器") << "a restart writes no stop text";
  ASSERT_TRUE(eventually([&] { return process_gone(old_pid); }));
  scheduler_.advance(399ms);
  EXPECT_FALSE(host.agentRunning());
  scheduler_.advance(1ms);
  ASSERT_TRUE(host.agentRunning());
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 2; }));
  const pid_t new_pid = agent_pid(1);
  // The fake agent writes its environment after it has announced itself: wait for it.
  EXPECT_TRUE(eventually([&] {
    return read_file(tmp_ / ("env-" + std::to_string(new_pid))).find("ORVI_MAC_INPUT_TRUSTED=1") !=
           std::string::npos;
  }));
  // The old agent's exit handling, run late, leaves the new one alone.
  ASSERT_TRUE(eventually([&] { return host.agentPid() == new_pid && process_gone(old_pid); }));
  EXPECT_TRUE(host.agentRunning());
  EXPECT_EQ(input_->events(), std::vector<std::string>{"release"});
}

TEST_F(Supervision, StopOrQuitDuringTheRestartDelayCancelsThePendingStart) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "stop");
    std::filesystem::remove(tmp_ / "runs");
    auto& host = make();
    host.startClicked();
    ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
    host.restartAgent();
    scheduler_.advance(200ms);
    if (quit) {
      host.applicationWillTerminate();
    } else {
      host.stopClicked();
    }
    scheduler_.advance(2000ms);
    EXPECT_FALSE(host.agentRunning());
    EXPECT_EQ(agent_runs().size(), 1u);
    host.applicationWillTerminate();
    delegate_.reset();
  }
}

TEST_F(Supervision, OutputLinesGoWhereTheirMarkersSayInOrder) {
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  for (const char* line : {
           R"(say:__ORVI_INPUT__{"action":"tap","x":1})",
           "say:[agent] connected",
           R"(say:__ORVI_FILE_RECEIVED__{"path":"/x"})",
           R"(say:__ORVI_CAPTURE__{"action":"start"} failed)",
           R"(say: __ORVI_INPUT__{"action":"tap","x":2} closed)",
           R"(say:__ORVI_INPUT__{"action":"tap","x":3})",
           "half",
       }) {
    host.writeAgentInput(std::string(line) + "\n");
  }
  // The last line arrives in two reads that split a character: it is decoded whole.
  ASSERT_TRUE(eventually([&] { return statuses_.size() >= 6 && statuses_.back() == "连接中"; }));
  // The start, the agent's "connecting" line, then one text per line that matches.
  EXPECT_EQ(statuses_,
            (std::vector<std::string>{"正在连接服务器", "正在连接服务器", "在线，等待 H5 控制",
                                      "已收到文件", "连接中", "连接中"}));
  EXPECT_EQ(input_->events(), (std::vector<std::string>{R"(post {"action":"tap","x":1})",
                                                        R"(post {"action":"tap","x":3})"}));
}

TEST_F(Supervision, WritesIntoAnAgentThatStoppedReadingGiveUpAndTheHostLivesOn) {
  orvi::test::ScopedEnv deaf("FAKE_AGENT", "deaf");
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  // More than any pipe holds: the write must come back after its time limit.
  host.writeAgentInput(std::string(1 << 20, 'x') + "\n");
  host.writeAgentInput("small\n");
  host.agentInputQueue.drain();
  host.stopClicked();
  ASSERT_TRUE(eventually([&] { return host.agentOutputDrained(); }));
}

TEST_F(Supervision, AWriteIntoAnAgentThatHasGoneIsAnErrorNotTheHostsEnd) {
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t pid = agent_pid(0);
  host.writeAgentInput("quit\n");
  // Its exit is not handled yet (the main thread has not run), so the pipe is still current.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(host.hasInputPipe());
  host.writeAgentInput("after\n");
  host.agentInputQueue.drain();
  EXPECT_TRUE(status_becomes("服务已停止"));
}

TEST_F(Supervision, IdentityComesFromOneShowIdRunEvenWhenItIsLongOrNeverEnds) {
  struct Case {
    const char* mode;
    bool agent_present;
    const char* id;
    const char* server;
  };
  for (const Case c :
       {Case{"plain", true, "ABCD-1234", "wss://relay.example"},
        Case{"big", true, "ABCD-1234", "wss://relay.example"},
        Case{"hang", true, "ABCD-1234", "wss://relay.example"}, Case{"plain", false, "-", "-"}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.agent_present ? "" : ", no agent"));
    orvi::test::ScopedEnv mode("FAKE_SHOW_ID", c.mode);
    auto s = settings();
    if (!c.agent_present) s.agent_path = tmp_ / "missing";
    auto& host = make(s);
    host.loadIdentity();
    EXPECT_EQ(host.idValue.text(), c.id);
    EXPECT_EQ(host.codeValue.text(), c.agent_present ? "123456" : "-");
    EXPECT_EQ(host.serverValue.text(), c.server);
    EXPECT_TRUE(no_zombie_children());
    host.applicationWillTerminate();
    delegate_.reset();
  }
}

TEST_F(Supervision, StartFailureShowsStartFailedAndChangesNothingElse) {
  auto s = settings();
  s.agent_path = tmp_ / "missing";
  auto& host = make(s);
  host.stopButton.set_enabled(false);
  host.startClicked();
  EXPECT_EQ(host.statusLabel.text(), "启动失败");
  EXPECT_TRUE(host.startButton.enabled());
  EXPECT_FALSE(host.stopButton.enabled());
  EXPECT_FALSE(host.hasInputPipe());
  EXPECT_EQ(scheduler_.pending_timers(), 0u);
}

// The launch runs the clean-up tools in this order, then the identity; every start runs the
// process patterns again.
TEST_F(Supervision, LaunchAndStartRunTheCleanUpToolsInOrderWithTheirArguments) {
  auto& host = make();
  host.applicationDidFinishLaunching();
  const std::string uid = std::to_string(::getuid());
  const std::string home = (tmp_ / "home").string();
  std::vector<std::vector<std::string>> expected = {
      {"launchctl", "bootout", "gui/" + uid,
       home + "/Library/LaunchAgents/com.orvi-farsee.test.plist"},
      {"launchctl", "remove", "com.orvi-farsee.test"}};
  for (const auto& pattern : legacy_process_patterns(home)) {
    expected.push_back({"pkill", "-U", uid, "-f", pattern});
  }
  EXPECT_EQ(tool_runs(tmp_ / "tools.log"), expected);
  EXPECT_EQ(host.idValue.text(), "ABCD-1234");
  EXPECT_EQ(host.statusLabel.text(), "未启动");
  EXPECT_FALSE(host.stopButton.enabled());

  host.startClicked();
  const auto runs = tool_runs(tmp_ / "tools.log");
  ASSERT_EQ(runs.size(), expected.size() + 7);
  EXPECT_EQ(std::vector(runs.end() - 7, runs.end()),
            std::vector(expected.end() - 7, expected.end()));
}

TEST_F(Supervision, MissingFailingOrHangingToolsAreIgnored) {
  for (const char* mode : {"fail", "hang", "missing"}) {
    SCOPED_TRACE(mode);
    std::optional<orvi::test::ScopedEnv> tool_mode;
    if (std::string_view(mode) == "missing") {
      for (const char* tool : {"pkill", "launchctl"}) std::filesystem::remove(tmp_ / "bin" / tool);
    } else {
      tool_mode.emplace("FAKE_TOOL_MODE", mode);
    }
    auto s = settings();
    s.tool_deadline = 200ms;
    auto& host = make(s);
    host.applicationDidFinishLaunching();
    EXPECT_EQ(host.serverValue.text(), "wss://relay.example");
    host.startClicked();
    EXPECT_TRUE(host.agentRunning());
    EXPECT_TRUE(no_zombie_children());
    host.applicationWillTerminate();
    delegate_.reset();
  }
}

TEST_F(Supervision, AutoStartOnlyWithTheExactArgumentHalfASecondAfterLaunch) {
  for (const auto& [argument, starts] : std::vector<std::pair<std::string, bool>>{
           {"--auto-start", true}, {"--auto-start=1", false}, {"--Auto-Start", false}}) {
    SCOPED_TRACE(argument);
    auto s = settings();
    s.arguments = {"-psn_0_1", argument};
    auto& host = make(s);
    host.applicationDidFinishLaunching();
    scheduler_.advance(499ms);
    EXPECT_FALSE(host.agentRunning());
    scheduler_.advance(1ms);
    EXPECT_EQ(host.agentRunning(), starts);
    host.applicationWillTerminate();
    EXPECT_FALSE(host.agentRunning());
    delegate_.reset();
  }
}

TEST_F(Supervision, QuitEndsTheAgentEvenOneThatIgnoresSigterm) {
  orvi::test::ScopedEnv stubborn("FAKE_AGENT", "stubborn");
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t pid = agent_pid(0);
  host.writeAgentInput(R"(say:__ORVI_INPUT__{"action":"dragStart"})"
                       "\n");
  ASSERT_TRUE(eventually([&] { return !input_->events().empty(); }));
  host.applicationWillTerminate();
  EXPECT_TRUE(process_gone(pid));
  // The worker is closed last: nothing of it runs while the app exits.
  const auto events = input_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "release");
  EXPECT_EQ(events.back(), "close");
}

// The real pkill with our arguments: the literal text is matched, a dot is a dot.
TEST(LegacyProcesses, RealPkillKillsTheLiteralCommandLineAndSparesOneDifferingAtADot) {
  orvi::test::TempDir home;
  const std::string listed =
      home.path().string() +
      "/Applications/ORVI Farsee Agent.app/Contents/MacOS/ORVI Farsee Agent --nogui";
  std::string differing = listed;
  differing.replace(differing.find(".app"), 1, "X");
  const std::string exec_as = R"(exec -a "$0" /bin/sleep 60)";
  orvi::test::ChildProcess decoy("/bin/bash", {"-c", exec_as, listed});
  orvi::test::ChildProcess spared("/bin/bash", {"-c", exec_as, differing});
  // Both are sleeping under their new names before pkill looks.
  for (int pid : {decoy.pid(), spared.pid()}) {
    const auto cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(cmdline).find("/sleep") != std::string::npos ||
           read_file(cmdline).find("bash") != std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
  }
  const std::string pattern = legacy_process_patterns(home.path().string()).at(0);
  orvi::test::run_process("/usr/bin/pkill", {"-U", std::to_string(::getuid()), "-f", pattern});
  EXPECT_TRUE(decoy.wait(10s).has_value());
  EXPECT_FALSE(spared.wait(0ms).has_value());
  spared.signal(SIGKILL);
}

}  // namespace
}  // namespace orvi::host::test
