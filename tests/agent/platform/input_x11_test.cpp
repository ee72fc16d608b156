// The XTEST synthesizer's keys on a private X server: names to keysyms, characters on the
// layout, characters it lacks, and the spare key codes given back at the end.

// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <stdlib.h>

#include "agent/platform/platform.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi {
namespace {

using test::XInputEvent;
using Kind = XInputEvent::Kind;

constexpr unsigned long HAN_ZHONG = 0x1004E2D;  // 中

// Whether any key code carries `sym` now, asked of the server rather than a cached map.
bool mapped(Display* d, unsigned long sym) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  bool found = false;
  for (int i = 0; i < (max - min + 1) * per; ++i) found = found || syms[i] == sym;
  XFree(syms);
  return found;
}

class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", x_.display().c_str(), 1);
    platform_ = make_native_platform();
    synth_ = platform_->open_input();
    ASSERT_TRUE(synth_);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  // Key presses other than Shift, as keysyms.
  std::vector<unsigned long> typed(std::size_t count) {
    EXPECT_TRUE(recorder_.wait_until([&](const auto& events) {
      std::size_t n = 0;
      for (const auto& e : events) n += e.kind == Kind::key_press && e.keysym != XK_Shift_L;
      return n >= count;
    }));
    std::vector<unsigned long> out;
    for (const auto& e : recorder_.events(Kind::key_press)) {
      if (e.keysym != XK_Shift_L) out.push_back(e.keysym);
    }
    return out;
  }

  test::Xvfb x_{"1280x800x24"};
  test::XInputRecorder recorder_{x_.display()};
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<InputSynthesizer> synth_;
};

TEST_F(InputX11, TypesCharactersOnTheLayoutAndOffIt) {
  synth_->type_text("aA1!é中\r\n\tz中");
  const std::vector<unsigned long> expected{XK_a,      XK_A,      XK_1,   XK_exclam, XK_eacute,
                                            HAN_ZHONG, XK_Return, XK_Tab, XK_z,      HAN_ZHONG};
  EXPECT_EQ(typed(expected.size()), expected);
}

TEST_F(InputX11, PressesKeysByName) {
  const struct {
    const char* name;
    unsigned long keysym;
  } cases[] = {
      {"shift", XK_Shift_L},   {"ctrl", XK_Control_L}, {"alt", XK_Alt_L},     {"win", XK_Super_L},
      {"command", XK_Super_L}, {"enter", XK_Return},   {"escape", XK_Escape}, {"left", XK_Left},
      {"home", XK_Home},       {"pagedown", XK_Next},  {"f5", XK_F5},         {"[", XK_bracketleft},
      {"space", XK_space},     {"中", HAN_ZHONG},      {"ß", XK_ssharp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.clear();
    synth_->key_down(c.name);
    synth_->key_up(c.name);
    ASSERT_TRUE(recorder_.wait_for(Kind::key_release, 1));
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::key_press);
    EXPECT_EQ(events[0].keysym, c.keysym);
    EXPECT_EQ(events[1].keysym, c.keysym);
  }
  EXPECT_THROW(synth_->key_down("nosuchkey"), std::runtime_error);
}

TEST_F(InputX11, ACharacterKeyMeansItselfUnderShift) {
  synth_->key_down("shift");
  synth_->key_down("!");  // on the shifted level of "1": pressed on a key of its own
  synth_->key_up("!");
  synth_->key_down("a");
  synth_->key_up("a");
  synth_->key_up("shift");
  EXPECT_EQ(typed(2), (std::vector<unsigned long>{XK_exclam, XK_A}));
  for (const auto& e : recorder_.events(Kind::key_press)) {
    if (e.keysym != XK_Shift_L) {
      EXPECT_TRUE(e.state & ShiftMask);
    }
  }
}

TEST_F(InputX11, BorrowedKeyCodesAreClearedWhenTheSynthesizerCloses) {
  Display* d = XOpenDisplay(x_.display().c_str());
  ASSERT_TRUE(d);
  EXPECT_FALSE(mapped(d, HAN_ZHONG));
  synth_->type_text("中");
  typed(1);
  EXPECT_TRUE(mapped(d, HAN_ZHONG));
  synth_.reset();
  EXPECT_FALSE(mapped(d, HAN_ZHONG));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace orvi
