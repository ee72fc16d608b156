// Remote input end to end: a stand-in relay sends `input` messages to the real engine, which
// carries them out through XTEST on a private X server, where an X client of ours records
// what arrives, as an application would see it.

// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;
using test::XInputEvent;
using Kind = XInputEvent::Kind;

class RemoteInput : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", x_.display().c_str(), 1);
    recorder_ = std::make_unique<test::XInputRecorder>(x_.display());
    AgentTimings t;
    t.reconnect_min_s = 0.1;
    agent_ = std::make_unique<test::RunningAgent>(server_.url(), t);
    relay_ = server_.connection(0);
    ASSERT_TRUE(relay_);
    // The controller looks at 1280×720 frames of the 1920×1080 screen.
    (*agent_)->publish_geometry({{1280, 720, 1920, 1080}, {0, 0}});
  }
  void TearDown() override {
    agent_.reset();
    unsetenv("DISPLAY");
  }

  // Sends one command and waits for its successful reply.
  void input(json message) {
    message["type"] = "input";
    message["inputId"] = std::to_string(++id_);
    relay_->send_text(message.dump());
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      const auto m = relay_->next(deadline - Clock::now());
      ASSERT_TRUE(m) << "no reply to " << message.dump();
      const json reply = json::parse(m->data);
      if (reply["type"] != "input-result") continue;
      ASSERT_EQ(reply["inputId"], message["inputId"]);
      ASSERT_EQ(reply["ok"], true) << reply["error"];
      return;
    }
  }

  std::vector<XInputEvent> wait(Kind kind, std::size_t count) {
    EXPECT_TRUE(recorder_->wait_for(kind, count)) << "waiting for " << count << " events";
    return recorder_->events(kind);
  }

  test::Xvfb x_{"1920x1080x24"};
  std::unique_ptr<test::XInputRecorder> recorder_;
  test::WsTestServer server_;
  std::unique_ptr<test::RunningAgent> agent_;
  std::shared_ptr<test::WsTestServer::Connection> relay_;
  int id_ = 0;
};

TEST_F(RemoteInput, ClicksLandOnTheScaledPoint) {
  input({{"action", "tap"}, {"x", 640}, {"y", 360}});
  auto releases = wait(Kind::button_release, 1);
  auto presses = recorder_->events(Kind::button_press);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].button, 1u);
  EXPECT_EQ(std::pair(presses[0].x, presses[0].y), std::pair(960, 540));
  EXPECT_EQ(std::pair(releases[0].x, releases[0].y), std::pair(960, 540));

  recorder_->clear();
  input({{"action", "rightClick"}, {"x", 100}, {"y", 100}});
  releases = wait(Kind::button_release, 1);
  EXPECT_EQ(releases[0].button, 3u);
  EXPECT_EQ(std::pair(releases[0].x, releases[0].y), std::pair(150, 150));

  recorder_->clear();
  input({{"action", "doubleTap"}, {"x", 200}, {"y", 200}});
  wait(Kind::button_release, 2);
  presses = recorder_->events(Kind::button_press);
  ASSERT_EQ(presses.size(), 2u);
  for (const auto& p : presses) EXPECT_EQ(std::pair(p.x, p.y), std::pair(300, 300));
  EXPECT_GE(presses[1].time_ms - presses[0].time_ms, 50u);
}

TEST_F(RemoteInput, DragsHoldTheButtonAcrossCommands) {
  input({{"action", "dragStart"}, {"x", 100}, {"y", 100}});
  input({{"action", "dragMove"}, {"x", 200}, {"y", 100}});
  input({{"action", "dragEnd"}, {"x", 300}, {"y", 200}});
  wait(Kind::button_release, 1);
  const auto events = recorder_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, Kind::button_press);
  EXPECT_EQ(std::pair(events.front().x, events.front().y), std::pair(150, 150));
  EXPECT_EQ(events.back().kind, Kind::button_release);
  EXPECT_EQ(std::pair(events.back().x, events.back().y), std::pair(450, 300));
  bool passed_middle = false;
  for (const auto& e : events) {
    if (e.kind != Kind::motion) continue;
    EXPECT_TRUE(e.state & Button1Mask);
    passed_middle = passed_middle || (e.x == 300 && e.y == 150);
  }
  EXPECT_TRUE(passed_middle) << "the dragMove point was not passed with the button held";
}

TEST_F(RemoteInput, ASwipeMovesWithTheButtonHeldForItsDuration) {
  input({{"action", "swipe"}, {"x", 100}, {"y", 100}, {"x2", 500}, {"y2", 300}, {"duration", 300}});
  wait(Kind::button_release, 1);
  const auto events = recorder_->events();
  const auto& press = events.front();
  const auto& release = events.back();
  ASSERT_EQ(press.kind, Kind::button_press);
  ASSERT_EQ(release.kind, Kind::button_release);
  EXPECT_EQ(std::pair(press.x, press.y), std::pair(150, 150));
  EXPECT_EQ(std::pair(release.x, release.y), std::pair(750, 450));
  EXPECT_GE(release.time_ms - press.time_ms, 290u);
  int motions = 0, last_x = 150;
  for (const auto& e : events) {
    if (e.kind != Kind::motion) continue;
    ++motions;
    EXPECT_GE(e.x, last_x);
    last_x = e.x;
  }
  EXPECT_GE(motions, 10) << "a swipe is a gesture, not a jump";
}

TEST_F(RemoteInput, ScrollsTurnTheWheelAgainstDeltaY) {
  input({{"action", "scroll"}, {"deltaY", 3}});
  input({{"action", "scroll"}, {"deltaY", -2}});
  input({{"action", "scroll"}, {"deltaY", 120}});
  const auto presses = wait(Kind::button_press, 15);
  std::vector<unsigned int> buttons;
  for (const auto& p : presses) buttons.push_back(p.button);
  std::vector<unsigned int> expected(3, 5u);
  expected.insert(expected.end(), 2, 4u);
  expected.insert(expected.end(), 10, 5u);
  EXPECT_EQ(buttons, expected);
}

TEST_F(RemoteInput, KeysAndChords) {
  input({{"action", "key"}, {"key", "A"}});
  auto releases = wait(Kind::key_release, 1);
  auto presses = recorder_->events(Kind::key_press);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].keysym, static_cast<unsigned long>(XK_a));
  EXPECT_FALSE(presses[0].state & ShiftMask);

  recorder_->clear();
  input({{"action", "key"}, {"key", "ArrowLeft"}, {"modifiers", {"Shift"}}});
  wait(Kind::key_release, 2);
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::pair<Kind, unsigned long>> expected{{Kind::key_press, XK_Shift_L},
                                                             {Kind::key_press, XK_Left},
                                                             {Kind::key_release, XK_Left},
                                                             {Kind::key_release, XK_Shift_L}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::pair(events[i].kind, events[i].keysym), expected[i]) << i;
  }
  EXPECT_TRUE(events[1].state & ShiftMask);
}

TEST_F(RemoteInput, TextArrivesIntactAndTheClipboardComesBack) {
  recorder_->own_clipboard("用户自己的 clipboard");
  const std::string text = "你好，世界！Farsee 远程 🚀";
  input({{"action", "text"}, {"text", text}});
  const auto pastes = wait(Kind::paste, 1);
  EXPECT_EQ(pastes[0].text, text);
  // The agent holds the user's old text now and serves it.
  EXPECT_EQ(recorder_->read_clipboard(), "用户自己的 clipboard");
  EXPECT_FALSE(recorder_->owns_clipboard());
}

TEST_F(RemoteInput, ClosingTheConnectionLetsGoOfADrag) {
  input({{"action", "dragStart"}, {"x", 10}, {"y", 10}, {"button", "right"}});
  wait(Kind::button_press, 1);
  relay_->send_text(R"({"type":"server-replaced"})");
  const auto releases = wait(Kind::button_release, 1);
  EXPECT_EQ(releases[0].button, 3u);
}

}  // namespace
}  // namespace orvi
