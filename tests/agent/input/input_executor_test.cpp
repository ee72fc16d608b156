// Input commands against a recording synthesizer: what each action asks of the platform, the
// drag state across commands, the per-platform gestures, and one command at a time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/core/desktop_agent.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/line_recorder.h"

namespace orvi {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

// A 1280×720 frame of a 1920×1080 monitor whose top left corner is the desktop's origin.
constexpr FrameGeometry SCALED{{1280, 720, 1920, 1080}, {0, 0}};
// Frame pixels are input pixels.
constexpr FrameGeometry UNSCALED{{1920, 1080, 1920, 1080}, {0, 0}};

struct Case {
  const char* name;
  std::vector<const char*> messages;
  Lines calls;
  FrameGeometry geometry = SCALED;
  test::Conventions desktop = {};
};

Lines run(const Case& c) {
  test::FakePlatform platform;
  platform.conventions = c.desktop;
  platform.input = std::make_shared<test::FakeInput>();
  DesktopAgent agent(test::offline_config(), platform);
  agent.publish_geometry(c.geometry);
  for (const char* m : c.messages) agent.handle_input(json::parse(m));
  return platform.input->lines();
}

TEST(InputExecutor, PointerActions) {
  const Case cases[] = {
      {"a tap without button clicks left at the scaled point",
       {R"({"action":"tap","x":640,"y":360})"},
       {"move 960,540", "down left", "up left"}},
      {"the monitor's origin moves every point",
       {R"({"action":"tap","x":640,"y":360})"},
       {"move 2880,440", "down left", "up left"},
       {{1280, 720, 1920, 1080}, {1920, -100}}},
      {"button names in any case; unknown ones are left",
       {R"({"action":"tap","button":"Right"})", R"({"action":"tap","button":"MIDDLE"})",
        R"({"action":"tap","button":"back"})"},
       {"move 0,0", "down right", "up right", "move 0,0", "down middle", "up middle", "move 0,0",
        "down left", "up left"}},
      {"right click is right whatever the button says",
       {R"({"action":"rightClick","x":10,"y":10,"button":"middle"})"},
       {"move 15,15", "down right", "up right"}},
      {"double tap is the facility's double click at the point",
       {R"({"action":"doubleTap","x":100,"y":20,"button":"right"})"},
       {"double 150,30 right"}},
      {"before any frame coordinates are used as sent, cut, never negative",
       {R"({"action":"tap","x":12.9,"y":-7})"},
       {"move 12,0", "down left", "up left"},
       {}},
      {"unreadable coordinates are 0",
       {R"({"action":"tap","x":"left","y":null})"},
       {"move 0,0", "down left", "up left"}},
      {"a short swipe: press at the start, one move, release at the end",
       {R"({"action":"swipe","x":10,"y":20,"x2":200,"y2":100,"duration":1})"},
       {"move 10,20", "down left", "move 200,100", "up left"},
       UNSCALED},
      {"home swipe is a swipe with the given button",
       {R"({"action":"homeSwipe","x":10,"y":20,"x2":10,"y2":5,"duration":1,"button":"right"})"},
       {"move 10,20", "down right", "move 10,5", "up right"},
       UNSCALED},
      {"scroll turns the wheel against deltaY, at most ten notches",
       {R"({"action":"scroll","deltaY":120})", R"({"action":"scroll","deltaY":-3})",
        R"({"action":"scroll","deltaY":"2"})", R"({"action":"scroll"})"},
       {"wheel -10", "wheel 3", "wheel -2"}},
      {"unknown and missing actions do nothing",
       {R"({"action":"pinch","x":5})", R"({"x":5})", R"({"action":"TAP"})"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.calls);
  }
}

TEST(InputExecutor, DragStateCarriesAcrossCommands) {
  const Case cases[] = {
      {"start, move, end with the start's button",
       {R"({"action":"dragStart","x":100,"y":100,"button":"right"})",
        R"({"action":"dragMove","x":200,"y":150})",
        R"({"action":"dragEnd","x":300,"y":200,"button":"left"})"},
       {"move 100,100", "down right", "move 200,150", "move 300,200", "up right"},
       UNSCALED},
      {"a move without a start presses where the pointer is, then moves",
       {R"({"action":"dragMove","x":40,"y":50,"button":"middle"})",
        R"({"action":"dragEnd","x":60,"y":70})"},
       {"down middle", "move 40,50", "move 60,70", "up middle"},
       UNSCALED},
      {"an end without a drag releases the given button at the end point",
       {R"({"action":"dragEnd","x":60,"y":70,"button":"middle"})"},
       {"move 60,70", "up middle"},
       UNSCALED},
      {"a second start lets go of the first drag",
       {R"({"action":"dragStart","x":1,"y":1,"button":"right"})",
        R"({"action":"dragStart","x":2,"y":2})", R"({"action":"dragEnd","x":3,"y":3})"},
       {"move 1,1", "down right", "up right", "move 2,2", "down left", "move 3,3", "up left"},
       UNSCALED},
      {"after an end the drag is over",
       {R"({"action":"dragStart","x":1,"y":1,"button":"right"})",
        R"({"action":"dragEnd","x":2,"y":2})", R"({"action":"dragEnd","x":3,"y":3})"},
       {"move 1,1", "down right", "move 2,2", "up right", "move 3,3", "up left"},
       UNSCALED},
      {"taps and scrolls leave a held drag alone",
       {R"({"action":"dragStart","x":1,"y":1,"button":"right"})", R"({"action":"tap","x":5,"y":5})",
        R"({"action":"scroll","deltaY":1})", R"({"action":"dragEnd","x":2,"y":2})"},
       {"move 1,1", "down right", "move 5,5", "down left", "up left", "wheel -1", "move 2,2",
        "up right"},
       UNSCALED},
      {"Windows smooths drag moves in steps of 18 pixels, halves to even",
       {R"({"action":"dragStart","x":0,"y":0})", R"({"action":"dragMove","x":37,"y":0})",
        R"({"action":"dragMove","x":137,"y":10})", R"({"action":"dragMove","x":1000,"y":10})",
        R"({"action":"dragEnd","x":1005,"y":10})"},
       {"move 0,0", "down left", "move 18,0", "move 37,0",  // 37 px: 2 steps, 18.5 → 18
        "move 57,2", "move 77,4", "move 97,6", "move 117,8", "move 137,10",  // 5 steps
        "move 281,10", "move 425,10", "move 568,10", "move 712,10", "move 856,10",
        "move 1000,10",  // at most 6 steps
        "move 1005,10", "up left"},
       UNSCALED,
       test::windows_conventions()},
      {"Windows without a known pointer position moves at once",
       {R"({"action":"dragMove","x":300,"y":0})"},
       {"down left", "move 300,0"},
       UNSCALED,
       test::windows_conventions()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.calls);
  }
}

TEST(InputExecutor, DragInputEntersFastFrameMode) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  double clock = 1000;
  AgentSettings settings = AgentSettings::from_environment();
  settings.clock = [&] { return clock; };
  DesktopAgent agent(test::offline_config(), platform, settings);
  for (const char* action : {"dragStart", "dragMove", "dragEnd"}) {
    SCOPED_TRACE(action);
    clock += 10;
    agent.handle_input({{"action", action}});
    EXPECT_DOUBLE_EQ(agent.fast_frame_until.load(), clock + settings.timings.drag_fast_mode_s);
  }
  clock += 10;
  agent.handle_input({{"action", "swipe"}, {"duration", 1}});
  agent.handle_input({{"action", "tap"}});
  EXPECT_LT(agent.fast_frame_until.load(), clock);
}

TEST(InputExecutor, Keys) {
  const Case cases[] = {
      {"a capital letter alone presses its key without shift",
       {R"({"action":"key","key":"A"})"},
       {"key_down a", "key_up a"}},
      {"modifiers go down in order and come up in reverse",
       {R"({"action":"key","key":"ArrowLeft","modifiers":["Shift"]})"},
       {"key_down shift", "key_down left", "key_up left", "key_up shift"}},
      {"every chord name passes the key table; empty names drop out",
       {R"({"action":"key","key":"v","modifiers":["Meta","","cmd","Control"]})"},
       {"key_down win", "key_down command", "key_down ctrl", "key_down v", "key_up v",
        "key_up ctrl", "key_up command", "key_up win"}},
      {"a space and names outside the table",
       {R"({"action":"key","key":" "})", R"({"action":"key","key":"F5"})"},
       {"key_down space", "key_up space", "key_down f5", "key_up f5"}},
      {"an empty key does nothing, modifiers or not",
       {R"({"action":"key","key":"","modifiers":["shift"]})", R"({"action":"key"})"},
       {}},
      {"back on Linux",
       {R"({"action":"back"})"},
       {"key_down command", "key_down [", "key_up [", "key_up command"}},
      {"back on macOS",
       {R"({"action":"back"})"},
       {"key_down command", "key_down [", "key_up [", "key_up command"},
       SCALED,
       test::mac_conventions()},
      {"back on Windows",
       {R"({"action":"back"})"},
       {"key_down alt", "key_down left", "key_up left", "key_up alt"},
       SCALED,
       test::windows_conventions()},
      {"home on Linux", {R"({"action":"home"})"}, {"key_down home", "key_up home"}},
      {"home on Windows",
       {R"({"action":"home"})"},
       {"key_down win", "key_up win"},
       SCALED,
       test::windows_conventions()},
      {"home on macOS",
       {R"({"action":"home"})"},
       {"key_down command", "key_down space", "key_up space", "key_up command"},
       SCALED,
       test::mac_conventions()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.calls);
  }
}

TEST(InputExecutor, AChordThatFailsLetsGoOfWhatWentDown) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  platform.input->fail("key_down left", "no such key");
  DesktopAgent agent(test::offline_config(), platform);
  EXPECT_THROW(agent.handle_input(json::parse(
                   R"({"action":"key","key":"ArrowLeft","modifiers":["ctrl","shift"]})")),
               std::runtime_error);
  EXPECT_EQ(platform.input->lines(), (Lines{"key_down ctrl", "key_down shift", "key_down left",
                                            "key_up shift", "key_up ctrl"}));
}

TEST(InputExecutor, ASwipeTakesItsDurationAndEndsOnTheEndPoint) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  DesktopAgent agent(test::offline_config(), platform);
  agent.publish_geometry(UNSCALED);
  agent.handle_input(
      json::parse(R"({"action":"swipe","x":100,"y":100,"x2":500,"y2":300,"duration":250})"));
  const auto calls = platform.input->calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls.front().line, "move 100,100");
  EXPECT_EQ(calls[1].line, "down left");
  EXPECT_EQ(calls[calls.size() - 2].line, "move 500,300");
  EXPECT_EQ(calls.back().line, "up left");
  // Intermediate positions lie on the way, in order.
  int last_x = 100;
  for (std::size_t i = 2; i + 1 < calls.size(); ++i) {
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(calls[i].line.c_str(), "move %d,%d", &x, &y), 2) << calls[i].line;
    EXPECT_GE(x, last_x);
    EXPECT_EQ(y, 100 + (x - 100) / 2) << calls[i].line;
    last_x = x;
  }
  EXPECT_GE(calls.back().at - calls[1].at, std::chrono::milliseconds(250));
}

TEST(InputExecutor, AFailedMoveDuringASwipeStillReleasesTheButton) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  platform.input->fail("move 9,9", "pointer gone");
  DesktopAgent agent(test::offline_config(), platform);
  agent.publish_geometry(UNSCALED);
  EXPECT_THROW(agent.handle_input(
                   json::parse(R"({"action":"swipe","x":0,"y":0,"x2":9,"y2":9,"duration":1})")),
               std::runtime_error);
  EXPECT_EQ(platform.input->lines(), (Lines{"move 0,0", "down left", "move 9,9", "up left"}));
}

TEST(InputExecutor, CommandsFromTwoThreadsDoNotInterleave) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  DesktopAgent agent(test::offline_config(), platform);
  agent.publish_geometry(UNSCALED);
  std::thread swipe([&] {
    agent.handle_input(json::parse(
        R"({"action":"swipe","x":0,"y":0,"x2":100,"y2":0,"duration":200,"button":"right"})"));
  });
  ASSERT_TRUE(platform.input->wait_for_line("down right"));
  // The control channel's tap arrives while the swipe holds the button.
  agent.handle_input(json::parse(R"({"action":"tap","x":500,"y":500})"));
  swipe.join();
  const Lines lines = platform.input->lines();
  const auto up = std::find(lines.begin(), lines.end(), "up right");
  const auto tap = std::find(lines.begin(), lines.end(), "move 500,500");
  ASSERT_NE(up, lines.end());
  ASSERT_NE(tap, lines.end());
  EXPECT_LT(up, tap) << "the tap ran inside the swipe";
}

TEST(InputExecutor, CloseReleasesAHeldDragOnce) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  DesktopAgent agent(test::offline_config(), platform);
  agent.handle_input(json::parse(R"({"action":"dragStart","button":"middle"})"));
  agent.close();
  agent.close();
  agent.handle_input(json::parse(R"({"action":"dragMove","x":3,"y":3})"));
  EXPECT_EQ(platform.input->lines(),
            (Lines{"move 0,0", "down middle", "up middle", "down left", "move 3,3"}));
}

// Only what a command failed with, "" when it did not.
std::string failure_of(DesktopAgent& agent, const char* message) {
  try {
    agent.handle_input(json::parse(message));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(InputExecutor, UnderTheMacInputBridgeNothingRunsHere) {
  setenv("ORVI_MAC_INPUT_BRIDGE", "1", 1);
  test::FakePlatform platform;
  platform.conventions = test::mac_conventions();
  platform.input = std::make_shared<test::FakeInput>();
  test::LineRecorder lines;
  DesktopAgent agent(test::offline_config(), platform);
  // Every command, known or not, becomes an input line for the host app to post.
  for (const char* m : {R"({"action":"tap","x":5,"y":5})", R"({"action":"text","text":"x"})",
                        R"({"action":"launchRocket"})"}) {
    EXPECT_EQ(failure_of(agent, m), "") << m;
  }
  EXPECT_EQ(lines.matching("__ORVI_INPUT__").size(), 3u);
  // The duration is read before the hand-over, so a bad one fails for that.
  EXPECT_EQ(failure_of(agent, R"({"action":"tap","duration":"x"})"),
            R"(duration is not a number: "x")");
  unsetenv("ORVI_MAC_INPUT_BRIDGE");
  EXPECT_EQ(platform.input->lines(), Lines{});
  EXPECT_EQ(lines.matching("__ORVI_INPUT__").size(), 3u);
}

TEST(InputExecutor, WithoutFacilitiesACommandFails) {
  test::FakePlatform platform;  // no input facilities, as on macOS without the host app
  DesktopAgent agent(test::offline_config(), platform);
  EXPECT_THROW(agent.handle_input(json::parse(R"({"action":"tap"})")), std::runtime_error);
  EXPECT_NO_THROW(agent.handle_input(json::parse(R"({"action":"noSuchAction"})")));
}

}  // namespace
}  // namespace orvi
