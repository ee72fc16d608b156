// The real agent program with its status window on a private X server, against the real
// relay: the window opens with the identity, closes only when the user confirms, ends cleanly
// on Ctrl-C and termination requests, and without a display the agent runs headless.

#include <QImage>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tests/agent/window/x_windows.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace orvi::test {
namespace {

constexpr const char* WINDOW_TITLE = "ORVI Farsee Desktop Agent";
constexpr const char* QUESTION_TITLE = "退出";
constexpr const char* HEADLESS_NOTICE =
    "Desktop status window is not available in this runtime; running in background mode.";

class AgentWindow : public RelayFixture {
 protected:
  // Starts the agent with `env` (DISPLAY and friends) and waits until the relay has it.
  // Returns the lines it printed up to then.
  std::vector<std::string> start_agent(EnvChanges env, std::vector<std::string> extra = {}) {
    env["HOME"] = dir_.path().string();
    std::vector<std::string> args{"--server", relay_->local_url(), "--config",
                                  (dir_ / "agent.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<ChildProcess>(ORVI_AGENT_BINARY, args, env);
    std::vector<std::string> lines;
    while (auto line = agent_->next_line(15s)) {
      lines.push_back(*line);
      if (line->starts_with("设备 ID: ")) id_ = line->substr(line->find(": ") + 2);
      if (line->starts_with("验证码: ")) code_ = line->substr(line->find(": ") + 2);
      if (line->starts_with("[agent] device online id=")) break;
    }
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(!lines.empty() && lines.back().starts_with("[agent] device online id="))
        << (lines.empty() ? "" : lines.back());
    return lines;
  }

  static bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::unique_ptr<ChildProcess> agent_;
  std::string id_;
  std::string code_;
};

void save_png(const XWindowShot& shot, const std::filesystem::path& path) {
  QImage image(shot.width, shot.height, QImage::Format_RGB32);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      image.setPixel(x, y, 0xff000000u | shot.pixels[static_cast<std::size_t>(y) * shot.width + x]);
    }
  }
  std::filesystem::create_directories(path.parent_path());
  EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
}

// How wide the text drawn in the state colour is; only the state text uses it.
int state_text_width(const XWindowShot& shot) {
  int left = shot.width, right = -1;
  for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
    if (shot.pixels[i] != 0x1677ffu) continue;
    const int x = static_cast<int>(i % static_cast<std::size_t>(shot.width));
    left = std::min(left, x);
    right = std::max(right, x);
  }
  return right < left ? 0 : right - left + 1;
}

TEST_F(AgentWindow, OpensWithItsTitleAndClosesOnlyWhenConfirmed) {
  Xvfb x("1280x800x24");
  const auto lines = start_agent({{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_FALSE(has_line(lines, HEADLESS_NOTICE));
  XWindows xw(x.display());
  const auto window = xw.wait_for_window(WINDOW_TITLE, 10s);
  ASSERT_TRUE(window);
  const auto g = xw.geometry(*window);
  EXPECT_EQ(g.width, 430);
  EXPECT_EQ(g.height, 360);
  // Fixed size: the window manager is told it may not resize it.
  EXPECT_EQ(g.min_width, 430);
  EXPECT_EQ(g.max_width, 430);
  EXPECT_EQ(g.min_height, 360);
  EXPECT_EQ(g.max_height, 360);
  // Its picture as the X server shows it: the window background in a corner, the panel
  // inside, and soon the long online text in the state colour instead of the short "连接中".
  XWindowShot shot;
  const auto registered = std::chrono::steady_clock::now();
  const auto deadline = registered + 5s;
  do {
    shot = xw.grab(*window);
  } while (state_text_width(shot) < 100 && std::chrono::steady_clock::now() < deadline);
  std::cout << "online text on screen "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                         registered)
                   .count()
            << " ms after the agent reported the relay's welcome\n";
  ASSERT_EQ(shot.pixels.size(), 430u * 360u);
  EXPECT_EQ(shot.pixels[2 * 430 + 2], 0xf4f7fbu);
  EXPECT_EQ(shot.pixels[25 * 430 + 25], 0xffffffu);
  EXPECT_GE(state_text_width(shot), 100);
  save_png(shot, std::filesystem::path(ORVI_GUI_ARTIFACT_DIR) / "status-window-x11.png");

  // The close button asks; Escape answers Cancel and nothing changes.
  xw.request_close(*window);
  auto question = xw.wait_for_window(QUESTION_TITLE, 10s);
  ASSERT_TRUE(question);
  xw.press_key(*question, "Escape");
  EXPECT_TRUE(xw.wait_until_gone(QUESTION_TITLE, 10s));
  EXPECT_TRUE(xw.wait_for_window(WINDOW_TITLE, 0s));
  EXPECT_EQ(relay_->metrics().devices_online, 1);
  auto controller = controller_hello(id_, code_);
  ASSERT_TRUE(controller->wait_for("admitted", 10s));
  // The agent answers the admission with its status: it kept running after Cancel.
  EXPECT_TRUE(controller->wait_for("status", 10s));
  EXPECT_FALSE(agent_->wait(0s));

  // Asked again, Return takes the default answer, OK: the agent goes offline and exits 0.
  xw.request_close(*window);
  question = xw.wait_for_window(QUESTION_TITLE, 10s);
  ASSERT_TRUE(question);
  xw.press_key(*question, "Return");
  EXPECT_EQ(agent_->wait(10s), 0);
  EXPECT_TRUE(controller->wait_for("device-offline", 10s));
  EXPECT_TRUE(xw.wait_until_gone(WINDOW_TITLE, 5s));
}

TEST_F(AgentWindow, InterruptEndsTheWindowWithoutAsking) {
  struct Case {
    int sig;
    bool question_open;
  };
  for (const auto& c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.question_open ? ", question open" : ""));
    Xvfb x("1024x768x24");
    start_agent({{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", std::nullopt}});
    XWindows xw(x.display());
    const auto window = xw.wait_for_window(WINDOW_TITLE, 10s);
    ASSERT_TRUE(window);
    if (c.question_open) {
      xw.request_close(*window);
      ASSERT_TRUE(xw.wait_for_window(QUESTION_TITLE, 10s));
    }
    agent_->signal(c.sig);
    EXPECT_EQ(agent_->wait(10s), 0);
    EXPECT_TRUE(eventually([&] { return relay_->metrics().devices_online == 0; }, 10s));
  }
}

TEST_F(AgentWindow, WithoutADisplayTheAgentRunsHeadless) {
  // A display that nothing serves. Private servers take the lowest free numbers, so a
  // number far above them stays unserved even while other tests start theirs.
  int unserved = 4242;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unserved))) ++unserved;
  const std::string dead_display = ":" + std::to_string(unserved);
  const std::vector<std::pair<std::string, EnvChanges>> cases = {
      {"no DISPLAY", {{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}}},
      {"unreachable DISPLAY", {{"DISPLAY", dead_display}, {"QT_QPA_PLATFORM", std::nullopt}}},
      {"xcb asked for, no DISPLAY", {{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}}},
  };
  for (const auto& [name, env] : cases) {
    SCOPED_TRACE(name);
    const auto lines = start_agent(env);
    EXPECT_TRUE(has_line(lines, HEADLESS_NOTICE));
    agent_->signal(SIGINT);
    EXPECT_EQ(agent_->wait(10s), 0);
  }
}

TEST_F(AgentWindow, NoguiOpensNoWindowEvenWithADisplay) {
  Xvfb x("1024x768x24");
  const auto lines = start_agent({{"DISPLAY", x.display()}}, {"--nogui"});
  EXPECT_FALSE(has_line(lines, HEADLESS_NOTICE));
  XWindows xw(x.display());
  EXPECT_FALSE(xw.wait_for_window(WINDOW_TITLE, 1s));
  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait(10s), 0);
}

}  // namespace
}  // namespace orvi::test
