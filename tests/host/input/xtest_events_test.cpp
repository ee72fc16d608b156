// The Linux stand-in's input worker on a private X server: the agent's commands reach an X
// client as pointer, wheel and key events, and text arrives as a paste.

// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/input/input_worker.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi::host {
namespace {

using test::XInputEvent;
using Kind = XInputEvent::Kind;

// Each test gets its own X server and a recorder client on it. Members are built in declaration
// order, so the server exists before the recorder connects. DISPLAY is set before the worker is
// made, so the worker connects to this server. TearDown drops the worker before unsetting DISPLAY.
class XTestEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", x_.display().c_str(), 1);
    worker_ = make_system_input_worker();
  }
  void TearDown() override {
    worker_.reset();
    unsetenv("DISPLAY");
  }

  // EXPECT rather than ASSERT: a timeout records a failure but still returns what did arrive, and
  // callers check the sizes with ASSERT.
  std::vector<XInputEvent> wait_for(Kind kind, std::size_t count) {
    EXPECT_TRUE(recorder_.wait_for(kind, count));
    return recorder_.events(kind);
  }

  test::Xvfb x_{"1280x800x24"};
  test::XInputRecorder recorder_{x_.display()};
  std::unique_ptr<InputWorker> worker_;
};

TEST_F(XTestEvents, TapAndDragReachTheClientAtTheirPoints) {
  // A right tap is expected as X button 3, both press and release at (100,200).
  worker_->post(R"({"action":"tap","x":100,"y":200,"button":"right"})");
  worker_->post(R"({"action":"dragStart","x":10,"y":20})");
  // The expected motion at (50,61) shows fractional points are rounded (50.4 to 50, 60.6 to 61),
  // not truncated.
  worker_->post(R"({"action":"dragMove","x":50.4,"y":60.6})");
  worker_->post(R"({"action":"dragEnd","x":80,"y":90})");
  // The second press and release belong to the drag: button 1 down at the start point (10,20), up
  // at the end point (80,90).
  const auto presses = wait_for(Kind::button_press, 2);
  const auto releases = wait_for(Kind::button_release, 2);
  ASSERT_EQ(presses.size(), 2u);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ((std::vector<int>{int(presses[0].button), presses[0].x, presses[0].y}),
            (std::vector<int>{3, 100, 200}));
  EXPECT_EQ((std::vector<int>{int(releases[0].button), releases[0].x, releases[0].y}),
            (std::vector<int>{3, 100, 200}));
  EXPECT_EQ((std::vector<int>{int(presses[1].button), presses[1].x, presses[1].y}),
            (std::vector<int>{1, 10, 20}));
  EXPECT_EQ((std::vector<int>{int(releases[1].button), releases[1].x, releases[1].y}),
            (std::vector<int>{1, 80, 90}));
  bool moved_with_button = false;
  // At least one motion at the rounded drag point must carry Button1Mask, which shows the move
  // happened with the left button held.
  for (const auto& e : recorder_.events(Kind::motion)) {
    moved_with_button = moved_with_button || (e.x == 50 && e.y == 61 && (e.state & Button1Mask));
  }
  EXPECT_TRUE(moved_with_button);
}

TEST_F(XTestEvents, ScrollTurnsTheWheel) {
  // deltaY 2 gives two presses of button 5 and deltaY -1 one press of button 4, in posting order.
  worker_->post(R"({"action":"scroll","deltaY":2})");
  worker_->post(R"({"action":"scroll","deltaY":-1})");
  const auto presses = wait_for(Kind::button_press, 3);
  std::vector<unsigned> buttons;
  for (const auto& e : presses) buttons.push_back(e.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 4}));
}

TEST_F(XTestEvents, KeysWithTheirModifiers) {
  worker_->post(R"({"action":"key","key":"Enter"})");
  // The test expects ControlMask on the "a" press, so "cmd" is sent as Control here.
  worker_->post(R"({"action":"key","key":"a","modifiers":["cmd","shift"]})");
  worker_->post(R"({"action":"key","key":"delete"})");
  // "delete" is posted last and arrives as BackSpace, so once its press is seen the earlier keys
  // are in.
  ASSERT_TRUE(recorder_.wait_until([](const auto& events) {
    for (const auto& e : events) {
      if (e.kind == Kind::key_press && e.keysym == XK_BackSpace) return true;
    }
    return false;
  }));
  std::vector<unsigned long> keys;
  unsigned int a_state = 0;
  for (const auto& e : recorder_.events(Kind::key_press)) {
    // Modifier presses are skipped so that keys holds only the three main keys.
    if (e.keysym == XK_Control_L || e.keysym == XK_Shift_L) continue;
    keys.push_back(e.keysym);
    // Either case of the a keysym is accepted, which is why keys[1] is not compared directly.
    if (e.keysym == XK_A || e.keysym == XK_a) a_state = e.state;
  }
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], static_cast<unsigned long>(XK_Return));
  EXPECT_EQ(a_state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  EXPECT_EQ(keys[2], static_cast<unsigned long>(XK_BackSpace));
}

TEST_F(XTestEvents, TextArrivesAsOnePaste) {
  // Non-ASCII text with a space arrives as one paste event with the same bytes, not as key
  // presses.
  worker_->post(R"({"action":"text","text":"中文 text"})");
  const auto pastes = wait_for(Kind::paste, 1);
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].text, "中文 text");
}

}  // namespace
}  // namespace orvi::host
