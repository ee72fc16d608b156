// The agent's own macOS input over the fake CoreGraphics library: what each synthesizer call
// posts, with modifiers held across calls, and every event released once.

#include "agent/platform/mac/input_mac.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/platform/mac/platform_mac.h"
#include "tests/fakes/mac/fake_frameworks.h"

namespace orvi {
namespace {

using fakes::FakeFrameworks;
using fakes::ScopedEnv;
using Lines = std::vector<std::string>;

struct Case {
  const char* label;
  std::function<void(InputSynthesizer&)> calls;
  Lines events;
  const char* failing_event = nullptr;  // FAKE_MAC_EVENT_FAIL
};

TEST(MacInput, PostsCoreGraphicsEvents) {
  const Case cases[] = {
      {"click",
       [](auto& s) {
         s.move_to(10, 20);
         s.button_down("left");
         s.button_up("left");
       },
       {"warp (10,20)", "associate 1", "mouse 1 (10,20) button 0", "mouse 2 (10,20) button 0"}},
      {"drag with the right button",
       [](auto& s) {
         s.move_to(1, 2);
         s.button_down("right");
         s.move_to(3, 4);
         s.button_up("right");
         s.move_to(5, 6);
       },
       {"warp (1,2)", "associate 1", "mouse 3 (1,2) button 1", "warp (3,4)", "associate 1",
        "mouse 7 (3,4) button 1", "mouse 4 (3,4) button 1", "warp (5,6)", "associate 1"}},
      {"middle button",
       [](auto& s) {
         s.button_down("middle");
         s.button_up("middle");
       },
       {"mouse 25 (0,0) button 2", "mouse 26 (0,0) button 2"}},
      {"double click counts its clicks",
       [](auto& s) { s.double_click(7, 8, "left", 0); },
       {"warp (7,8)", "associate 1", "mouse 1 (7,8) button 0 clicks 1",
        "mouse 2 (7,8) button 0 clicks 1", "mouse 1 (7,8) button 0 clicks 2",
        "mouse 2 (7,8) button 0 clicks 2"}},
      {"wheel",
       [](auto& s) {
         s.wheel(3);
         s.wheel(-2);
       },
       {"scroll 3", "scroll -2"}},
      {"paste chord: modifiers held as flags",
       [](auto& s) {
         s.key_down("command");
         s.key_down("v");
         s.key_up("v");
         s.key_up("command");
       },
       {"key 55 down flags 0x100000", "key 9 down flags 0x100000", "key 9 up flags 0x100000",
        "key 55 up flags 0x0"}},
      {"shift-click and a shifted wheel",
       [](auto& s) {
         s.key_down("shift");
         s.button_down("left");
         s.wheel(1);
         s.key_up("shift");
         s.button_up("left");
       },
       {"key 56 down flags 0x20000", "mouse 1 (0,0) button 0 flags 0x20000",
        "scroll 1 flags 0x20000", "key 56 up flags 0x0", "mouse 2 (0,0) button 0"}},
      {"the agent's key names",
       [](auto& s) {
         for (const char* key : {"enter", "delete", "backspace", "home", "f5", "win", "escape"}) {
           s.key_down(key);
         }
       },
       {"key 36 down flags 0x0", "key 117 down flags 0x0", "key 51 down flags 0x0",
        "key 115 down flags 0x0", "key 96 down flags 0x0", "key 55 down flags 0x100000",
        "key 53 down flags 0x100000"}},
      {"a character outside the table",
       [](auto& s) {
         s.key_down("é");
         s.key_up("é");
       },
       {"key 0 down flags 0x0 text \"é\"", "key 0 up flags 0x0 text \"é\""}},
      {"text typed as characters",
       [](auto& s) { s.type_text("中😀"); },
       {"key 0 down flags 0x0 text \"中\"", "key 0 up flags 0x0 text \"中\"",
        "key 0 down flags 0x0 text \"😀\"", "key 0 up flags 0x0 text \"😀\""}},
      {"a failed creation skipped",
       [](auto& s) {
         s.button_down("left");
         s.button_up("left");
       },
       {"mouse 2 (0,0) button 0"},
       "1"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv fail("FAKE_MAC_EVENT_FAIL", c.failing_event);
    const FakeFrameworks fake(FAKE_MAC_FULL);
    ASSERT_TRUE(fake.loaded());
    const auto input = make_mac_platform(fake.paths())->open_input();
    ASSERT_TRUE(input);
    c.calls(*input);
    EXPECT_EQ(fake.events(), c.events);
    EXPECT_EQ(fake.event_faults(), "");
  }
}

TEST(MacInput, UnknownKeyNameFails) {
  const FakeFrameworks fake(FAKE_MAC_FULL);
  const auto input = open_mac_input(fake.paths());
  ASSERT_TRUE(input);
  EXPECT_THROW(input->key_down("nosuchkey"), std::runtime_error);
  EXPECT_TRUE(fake.events().empty());
}

TEST(MacInput, NoneWithoutTheEventFunctions) {
  EXPECT_FALSE(make_mac_platform(MacFrameworkPaths{"/nonexistent", "/nonexistent", "/nonexistent"})
                   ->open_input());
}

}  // namespace
}  // namespace orvi
