// The two privacy permissions: the line the agent gets at launch and on change, the request
// flows, the settings opener, and the macOS probes over the fake frameworks.

#include <nlohmann/json.hpp>

#include "tests/host/shell/host_fixture.h"

namespace orvi::host::test {
namespace {

// Probes whose requests answer as told, counting the calls.
class ScriptedProbes final : public PermissionProbes {
 public:
  // Public fields, so each case sets the answers directly; requests counts both kinds of request
  // together.
  bool screen = false;
  bool input = false;
  bool screen_request_grants = false;
  bool input_request_grants = false;
  int requests = 0;
  bool screen_trusted() override { return screen; }
  bool input_trusted() override { return input; }
  bool request_screen() override {
    ++requests;
    return screen_request_grants;
  }
  bool request_input() override {
    ++requests;
    return input_request_grants;
  }
};

// Lines without the marker give JSON null, so a comparison with an expected object fails.
// Malformed JSON after the marker makes parse throw.
nlohmann::json permission_of(const std::string& line) {
  const std::string marker = "__ORVI_PERMISSION__";
  if (!line.starts_with(marker)) return nullptr;
  return nlohmann::json::parse(line.substr(marker.size()));
}

using Permissions = HostTest;

// Each agent launch forces one permission line onto its input. After that, a line is written only
// when a probed state changes. agent_stdin_through writes a marker and waits until the agent has
// read it, so every read is complete up to that point.
TEST_F(Permissions, ForcedAtLaunchThenOnlyWhenAStateChanges) {
  auto& host = make();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  const pid_t pid = agent_pid(0);
  // Before any tick.
  auto lines = agent_stdin_through(pid, "m1");
  // Two lines: the forced permission line, then m1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(permission_of(lines[0]), (nlohmann::json{{"screen", true}, {"input", false}}));

  scheduler_.advance(60000ms);
  lines = agent_stdin_through(pid, "m2");
  // A minute of clock with the permissions unchanged adds no line between m1 and m2.
  EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "m1", "m2"})) << "nothing changed";

  permissions_.set_input(true);
  scheduler_.advance(1500ms);
  scheduler_.advance(6000ms);
  lines = agent_stdin_through(pid, "m3");
  // After 7.5 s in total, exactly one new line is placed after m2, with input now true; then comes
  // m3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(permission_of(lines[3]), (nlohmann::json{{"screen", true}, {"input", true}}));
  EXPECT_EQ(agent_runs().size(), 1u) << "a change restarts nothing";

  // Every launch forces its line again, though nothing changed since the last one.
  host.restartAgent();
  // 400 ms is past the 300 ms stop_grace from settings().
  scheduler_.advance(400ms);
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 2; }));
  lines = agent_stdin_through(agent_pid(1), "m4");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(permission_of(lines[0]), (nlohmann::json{{"screen", true}, {"input", true}}));
}

// Each case builds its own host over ScriptedProbes and presses one request button. The agent
// starts after 400 ms only when the permission ends up granted, though no agent ran before.
TEST_F(Permissions, RequestFlowsShowTheirTextsAndAGrantRestartsEvenWithNoAgent) {
  struct Case {
    const char* name;
    bool screen_button;
    bool already;  // the probe says granted before asking
    bool grants;   // the request answers granted
    const char* status;
    bool starts;
  };
  const Case cases[] = {
      {"screen already granted", true, true, false, "录屏权限已开启，正在刷新服务", true},
      {"screen granted on request", true, false, true, "录屏权限已开启，正在刷新服务", true},
      {"screen refused", true, false, false, "录屏权限请求已发起", false},
      {"accessibility granted", false, false, true, "辅助功能权限已开启，正在刷新服务", true},
      {"accessibility refused", false, true, false, "辅助功能权限请求已发起", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProbes probes;
    probes.screen = c.screen_button && c.already;
    probes.input = !c.screen_button && c.already;
    probes.screen_request_grants = c.screen_button && c.grants;
    // Only the chosen permission's fields are set. In "accessibility refused", input is true
    // beforehand, but the request itself returns false, so the refused text shows and nothing
    // starts.
    probes.input_request_grants = !c.screen_button && c.grants;
    // Built directly, not through make, so delegate_ stays empty. Each case terminates its own
    // host. The shared scheduler_ keeps its clock between cases.
    auto host = AppDelegate::create(settings(), scheduler_, probes,
                                    std::make_unique<RecordingInputWorker>());
    if (c.screen_button) {
      host->requestScreenPermission();
    } else {
      host->requestAccessibilityPermission();
    }
    EXPECT_EQ(host->statusLabel.text(), c.status);
    // The screen request is not made when the probe already says granted; the accessibility
    // one always is (it is the probe).
    EXPECT_EQ(probes.requests, c.screen_button && c.already ? 0 : 1);
    EXPECT_FALSE(host->agentRunning());
    scheduler_.advance(400ms);
    EXPECT_EQ(host->agentRunning(), c.starts);
    host->applicationWillTerminate();
  }
}

// In every mode the log must show osascript with the script first, unless it is missing, then both
// settings addresses through xdg-open. Under "hang" the fake tools never exit, with the deadline
// shortened to 200 ms. Each mode ends with the same single status and no agent.
TEST_F(Permissions, SettingsOpenerRunsTheScriptThenBothAddressesThenSetsTheStatus) {
  const std::string script =
      "tell application \"System Settings\"\n  activate\n"
      "  reveal anchor \"Privacy_ScreenCapture\" of pane id \"com.apple.preference.security\"\n"
      "end tell";
  for (const char* mode : {"ok", "hang", "missing"}) {
    SCOPED_TRACE(mode);
    // Removing the log gives each mode a fresh record.
    std::filesystem::remove(tmp_ / "tools.log");
    std::optional<orvi::test::ScopedEnv> tool_mode;
    if (std::string_view(mode) == "hang") tool_mode.emplace("FAKE_TOOL_MODE", "hang");
    if (std::string_view(mode) == "missing") std::filesystem::remove(tmp_ / "bin" / "osascript");
    auto s = settings();
    s.tool_deadline = 200ms;
    auto& host = make(s);
    // Cleared after make, so only what openScreenSettings sets is compared.
    statuses_.clear();
    host.openScreenSettings();
    std::vector<std::vector<std::string>> expected;
    if (std::string_view(mode) != "missing") expected.push_back({"osascript", "-e", script});
    expected.push_back(
        {"xdg-open",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});
    expected.push_back({"xdg-open",
                        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"
                        "Privacy_ScreenCapture"});
    EXPECT_EQ(tool_runs(tmp_ / "tools.log"), expected);
    EXPECT_EQ(statuses_, std::vector<std::string>{"已打开录屏权限设置"});
    EXPECT_FALSE(host.agentRunning());
    host.applicationWillTerminate();
    // Reset so the next make starts clean and TearDown finds no delegate to terminate again.
    delegate_.reset();
  }
  auto& host = make();
  host.openAccessibilitySettings();
  EXPECT_EQ(host.statusLabel.text(), "已打开辅助功能设置");
  // The accessibility opener passes an address with its own anchor.
  EXPECT_NE(read_file(tmp_ / "tools.log").find("?Privacy_Accessibility"), std::string::npos);
  // Only our own anchors make a script.
  EXPECT_EQ(privacy_settings_script("x\" & do shell script \"id"), "");
}

// All three library paths point to the same file. The environment variables decide what the fake
// library reports as trusted. A library built without one part reports that permission false even
// when its variable is set. A path that does not exist makes both false. The request answers match
// the probes in every row.
TEST(MacPermissionProbes, ReadTheFrameworksLoadedAtRunTime) {
  struct Case {
    const char* library;
    const char* screen_env;
    const char* ax_env;
    bool screen;
    bool input;
  };
  const Case cases[] = {
      {FAKE_MAC_FULL, "1", "1", true, true},
      {FAKE_MAC_FULL, nullptr, "1", false, true},
      {FAKE_MAC_FULL, "1", nullptr, true, false},
      {FAKE_MAC_NOAX, "1", "1", true, false},
      {FAKE_MAC_NOSCREEN, "1", "1", false, true},
      {"/nonexistent/ApplicationServices", "1", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.library) + (c.screen_env ? " screen" : "") +
                 (c.ax_env ? " ax" : ""));
    orvi::test::ScopedEnv screen("FAKE_MAC_SCREEN_TRUSTED", c.screen_env);
    orvi::test::ScopedEnv ax("FAKE_MAC_AX_TRUSTED", c.ax_env);
    auto probes = make_mac_permission_probes({c.library, c.library, c.library});
    EXPECT_EQ(probes->screen_trusted(), c.screen);
    EXPECT_EQ(probes->input_trusted(), c.input);
    EXPECT_EQ(probes->request_screen(), c.screen);
    EXPECT_EQ(probes->request_input(), c.input);
  }
}

}  // namespace
}  // namespace orvi::host::test
