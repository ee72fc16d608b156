// Key and button names as they reach the platform's synthesizer.

#include "agent/input/input_names.h"

#include <gtest/gtest.h>

namespace orvi {
namespace {

TEST(InputNames, KeysAreLowerCasedThenLookedUp) {
  const struct {
    const char* received;
    const char* pressed;
  } cases[] = {
      {" ", "space"},
      {"Esc", "escape"},
      {"ESCAPE", "escape"},
      {"Enter", "enter"},
      {"Return", "enter"},
      {"Backspace", "backspace"},
      {"Delete", "delete"},
      {"ArrowUp", "up"},
      {"ArrowDown", "down"},
      {"ArrowLeft", "left"},
      {"arrowRIGHT", "right"},
      {"Meta", "win"},
      {"Command", "command"},
      {"Cmd", "command"},
      {"Control", "ctrl"},
      {"Ctrl", "ctrl"},
      {"Alt", "alt"},
      {"Shift", "shift"},
      {"Tab", "tab"},
      {"Home", "home"},
      {"A", "a"},
      {"[", "["},
      {"F5", "f5"},
      {"PageDown", "pagedown"},
      {"", ""},
      {"  ", "  "},
      {"Ä", "ä"},
      {"Ω", "ω"},
      {"Ж", "ж"},
      {"Ł", "ł"},
      {"中", "中"},
      {"Ÿ", "ÿ"},
      {"×", "×"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_key(c.received), c.pressed) << '"' << c.received << '"';
    EXPECT_EQ(normalize_key(normalize_key(c.received)), c.pressed) << "twice: " << c.received;
  }
}

TEST(InputNames, ButtonsFallBackToLeft) {
  const struct {
    const char* received;
    const char* button;
  } cases[] = {
      {"left", "left"}, {"Right", "right"}, {"MIDDLE", "middle"}, {"", "left"},
      {"back", "left"}, {"right ", "left"}, {"rïght", "left"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_button(c.received), c.button) << c.received;
}

TEST(InputNames, MouseEventFlagsFollowUser32) {
  const struct {
    const char* button;
    int down, up;
  } cases[] = {
      {"left", 2, 4}, {"right", 8, 16}, {"middle", 32, 64}, {"other", 2, 4}, {"", 2, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mouse_event_flag(c.button, ButtonPhase::down), c.down) << c.button;
    EXPECT_EQ(mouse_event_flag(c.button, ButtonPhase::up), c.up) << c.button;
  }
}

}  // namespace
}  // namespace orvi
