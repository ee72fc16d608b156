// The injector over the CoreGraphics event functions, loaded from our fake framework library:
// each command's events, cursor moves and pauses in one record, and every event released once.

#include "host/input/input_injector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/mac_events.h"
#include "tests/fakes/mac/fake_frameworks.h"
#include "tests/host/input/recording_poster.h"

namespace orvi::host {
namespace {

using fakes::FakeFrameworks;
using fakes::ScopedEnv;
using Lines = std::vector<std::string>;

std::string mouse(int type, double x, double y, int button) {
  char line[96];
  std::snprintf(line, sizeof line, "mouse %d (%g,%g) button %d", type, x, y, button);
  return line;
}

Lines cursor(double x, double y) {
  char line[64];
  std::snprintf(line, sizeof line, "warp (%g,%g)", x, y);
  return {line, "associate 1"};
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Lines click(double x, double y, int button) {
  const int down = button == 1 ? 3 : 1;
  return cursor(x, y) + Lines{mouse(down, x, y, button), "sleep 50", mouse(down + 1, x, y, button)};
}

// Down at the start, `n` drag steps 15 ms apart, up at the end.
Lines swipe(double x, double y, double x2, double y2, int n, int button) {
  const int down = button == 1 ? 3 : 1;
  Lines lines = cursor(x, y) + Lines{mouse(down, x, y, button)};
  for (int i = 1; i <= n; ++i) {
    lines.push_back(mouse(button == 1 ? 7 : 6, x + (x2 - x) * i / n, y + (y2 - y) * i / n, button));
    lines.push_back("sleep 15");
  }
  lines.push_back(mouse(down + 1, x2, y2, button));
  return lines;
}

Lines stroke(int code, const char* flags) {
  const std::string with = std::string(" flags ") + flags;
  return {"key " + std::to_string(code) + " down" + with,
          "key " + std::to_string(code) + " up" + with};
}

struct Case {
  const char* label;
  // Carried out in order; "!release" stands for release_held_button().
  std::vector<std::string> commands;
  Lines events;
  const char* failing_event = nullptr;  // FAKE_MAC_EVENT_FAIL
};

TEST(InputInjector, PostsEachCommandsEvents) {
  const Case cases[] = {
      {"tap", {R"({"action":"tap","x":10,"y":20})"}, click(10, 20, 0)},
      {"tap, right button",
       {R"({"action":"tap","x":10,"y":20,"button":"right"})"},
       click(10, 20, 1)},
      {"middle reads as left",
       {R"({"action":"tap","x":1.5,"y":2,"button":"middle"})"},
       click(1.5, 2, 0)},
      {"button not a text", {R"({"action":"tap","x":1,"y":2,"button":1})"}, click(1, 2, 0)},
      {"tap without a point", {R"({"action":"tap"})"}, click(0, 0, 0)},
      {"string numbers", {R"({"action":"tap","x":"12.5","y":"-3e1"})"}, click(12.5, -30, 0)},
      {"unreadable numbers", {R"({"action":"tap","x":"12px","y":true})"}, click(0, 0, 0)},
      {"doubleTap",
       {R"({"action":"doubleTap","x":5,"y":6})"},
       click(5, 6, 0) + Lines{"sleep 60"} + click(5, 6, 0)},
      {"rightClick whatever the button",
       {R"({"action":"rightClick","x":5,"y":6,"button":"left"})"},
       click(5, 6, 1)},
      {"swipe 80 ms",
       {R"({"action":"swipe","x":0,"y":0,"x2":100,"y2":50,"durationMs":80})"},
       swipe(0, 0, 100, 50, 5, 0)},
      {"swipe 10 ms",
       {R"({"action":"swipe","x":0,"y":0,"x2":100,"y2":50,"durationMs":10})"},
       swipe(0, 0, 100, 50, 1, 0)},
      {"swipe without a duration",
       {R"({"action":"swipe","x2":3,"y2":3})"},
       swipe(0, 0, 3, 3, 1, 0)},
      {"homeSwipe 5000 ms, right",
       {R"({"action":"homeSwipe","x":10,"y":400,"x2":10,"y2":40,"durationMs":5000,"button":"right"})"},
       swipe(10, 400, 10, 40, 24, 1)},
      {"swipe 360 ms",
       {R"({"action":"swipe","x":0,"y":0,"x2":48,"y2":0,"durationMs":"360"})"},
       swipe(0, 0, 48, 0, 24, 0)},
      {"right drag",
       {R"({"action":"dragStart","x":1,"y":2,"button":"right"})",
        R"({"action":"dragMove","x":3,"y":4})", R"({"action":"dragEnd","x":5,"y":6})",
        R"({"action":"dragMove","x":7,"y":8})"},
       cursor(1, 2) + Lines{mouse(3, 1, 2, 1), mouse(7, 3, 4, 1), "sleep 15"} + cursor(5, 6) +
           Lines{mouse(4, 5, 6, 1), mouse(6, 7, 8, 0), "sleep 15"}},
      {"dragMove and dragEnd without dragStart",
       {R"({"action":"dragMove","x":3,"y":4})", R"({"action":"dragEnd","x":5,"y":6})"},
       Lines{mouse(6, 3, 4, 0), "sleep 15"} + cursor(5, 6) + Lines{mouse(2, 5, 6, 0)}},
      {"a held button released where the drag was",
       {R"({"action":"dragStart","x":1,"y":2,"button":"right"})",
        R"({"action":"dragMove","x":3,"y":4})", "!release", "!release",
        R"({"action":"tap","x":9,"y":9,"button":"right"})"},
       cursor(1, 2) + Lines{mouse(3, 1, 2, 1), mouse(7, 3, 4, 1), "sleep 15", mouse(4, 3, 4, 1)} +
           click(9, 9, 1)},
      {"no button held, nothing released",
       {"!release", R"({"action":"dragStart","x":1,"y":2})", R"({"action":"dragEnd","x":1,"y":2})",
        "!release"},
       cursor(1, 2) + Lines{mouse(1, 1, 2, 0)} + cursor(1, 2) + Lines{mouse(2, 1, 2, 0)}},
      {"scroll 3", {R"({"action":"scroll","deltaY":3})"}, {"scroll -3"}},
      {"scroll clamps",
       {R"({"action":"scroll","deltaY":50})", R"({"action":"scroll","deltaY":-50})"},
       {"scroll -10", "scroll 10"}},
      {"scroll string numbers",
       {R"({"action":"scroll","deltaY":"7"})", R"({"action":"scroll","deltaY":"+2"})",
        R"({"action":"scroll","deltaY":"-9223372036854775808"})",
        R"({"action":"scroll","deltaY":"9223372036854775808"})",
        R"({"action":"scroll","deltaY":"1.5"})"},
       {"scroll -7", "scroll -2", "scroll 10", "scroll 0", "scroll 0"}},
      {"scroll fractions and extremes",
       {R"({"action":"scroll","deltaY":-2.9})", R"({"action":"scroll","deltaY":1e300})",
        R"({"action":"scroll","deltaY":18446744073709551615})", R"({"action":"scroll"})"},
       {"scroll 2", "scroll -10", "scroll -10", "scroll 0"}},
      {"Enter", {R"({"action":"key","key":"Enter"})"}, stroke(36, "0x0")},
      {"cmd and Shift",
       {R"({"action":"key","key":"a","modifiers":["cmd","Shift"]})"},
       stroke(0, "0x120000")},
      {"every modifier, and one unknown",
       {R"({"action":"key","key":"\\","modifiers":["META","control","option","hyper"]})"},
       stroke(42, "0x1c0000")},
      {"a modifier that is not a text",
       {R"({"action":"key","key":"tab","modifiers":["cmd",1]})"},
       stroke(48, "0x0")},
      {"names outside the table",
       {R"({"action":"key","key":"ArrowUp"})", R"({"action":"key","key":"esc"})",
        R"({"action":"key","key":"f1"})", R"({"action":"key"})", R"({"action":"key","key":"UP"})"},
       stroke(126, "0x0")},
      {"back and home",
       {R"({"action":"back"})", R"({"action":"home"})"},
       stroke(33, "0x100000") + stroke(49, "0x100000")},
      {"Chinese text",
       {R"({"action":"text","text":"你好，世界"})"},
       Lines{"pasteboard clear", "pasteboard \"你好，世界\""} + stroke(9, "0x100000")},
      {"empty or missing text", {R"({"action":"text","text":""})", R"({"action":"text"})"}, {}},
      {"not JSON, not an object, not an action",
       {"{\"action\":\"tap\"", "[{\"action\":\"tap\"}]", "\"tap\"", "", R"({"action":"Tap"})",
        R"({"action":["tap"]})", R"({"action":"click","x":1})",
        std::string(200, '[') + std::string(200, ']')},
       {}},
      {"a failed creation skipped",
       {R"({"action":"tap","x":1,"y":1})"},
       cursor(1, 1) + Lines{"sleep 50", mouse(2, 1, 1, 0)},
       "1"},
      {"a failed key-down skipped", {R"({"action":"key","key":"v"})"}, {"key 9 up flags 0x0"}, "1"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv fail("FAKE_MAC_EVENT_FAIL", c.failing_event);
    const FakeFrameworks fake(FAKE_MAC_FULL);
    ASSERT_TRUE(fake.loaded());
    const auto poster = mac::open_core_graphics_events(fake.paths());
    ASSERT_TRUE(poster);
    test::RecordingPasteboard pasteboard([&](const std::string& line) { fake.note(line); });
    InputInjector injector(*poster, pasteboard, [&](std::chrono::milliseconds pause) {
      fake.note("sleep " + std::to_string(pause.count()));
    });
    for (const std::string& command : c.commands) {
      if (command == "!release") {
        injector.release_held_button();
      } else {
        injector.executeInput(command);
      }
    }
    EXPECT_EQ(fake.events(), c.events);
    EXPECT_EQ(injector.dragButton(), mac::MouseButton::left);
    EXPECT_EQ(fake.event_faults(), "");
  }
}

TEST(InputInjector, DragButtonHeldBetweenCommands) {
  test::RecordingPoster poster;
  test::RecordingPasteboard pasteboard([&](const std::string& line) { poster.note(line); });
  InputInjector injector(poster, pasteboard, [](auto) {});
  injector.executeInput(R"({"action":"dragStart","button":"right"})");
  EXPECT_EQ(injector.dragButton(), mac::MouseButton::right);
  injector.executeInput(R"({"action":"tap"})");
  EXPECT_EQ(injector.dragButton(), mac::MouseButton::right);
  injector.executeInput(R"({"action":"dragEnd"})");
  EXPECT_EQ(injector.dragButton(), mac::MouseButton::left);
}

TEST(InputInjector, ReadsNumbers) {
  struct Number {
    nlohmann::json value;
    double as_double;
    std::int64_t as_int;
  };
  const Number numbers[] = {
      {7, 7, 7},
      {-7.9, -7.9, -7},
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-42", -42, -42},
      {"4.5", 4.5, 0},
      {"1e3", 1000, 0},
      {" 1", 0, 0},
      {"1 ", 0, 0},
      {"+-1", 0, 0},
      {"--1", 0, 0},
      {"+", 0, 0},
      {"", 0, 0},
      {"inf", 0, 0},
      {"nan", 0, 0},
      {"0x10", 0, 0},
      {"1e999", 0, 0},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
      {"-9223372036854775809", -9223372036854775809.0, 0},
      {nullptr, 0, 0},
      {true, 0, 0},
      {nlohmann::json::array({1}), 0, 0},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.value.dump());
    EXPECT_DOUBLE_EQ(InputInjector::doubleValue(n.value), n.as_double);
    EXPECT_EQ(InputInjector::intValue(n.value), n.as_int);
  }
}

TEST(CoreGraphicsEvents, NothingWithoutTheFunctions) {
  const FakeFrameworks fake(FAKE_MAC_FULL);
  EXPECT_TRUE(mac::open_core_graphics_events(fake.paths()));
  EXPECT_FALSE(
      mac::open_core_graphics_events({"/nonexistent/a", "/nonexistent/b", "/nonexistent/c"}));
  EXPECT_FALSE(mac::open_core_graphics_events(MacFrameworkPaths{}));
}

}  // namespace
}  // namespace orvi::host
