// The controller-session set and the capture request, message by message.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/core/desktop_agent.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/line_recorder.h"

namespace orvi {
namespace {

using json = nlohmann::json;

struct Step {
  const char* message;
  std::set<std::string> sessions;
  bool capture_requested;
};

// A named sequence of steps that runs on a single agent.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Other message types are ignored, matching how the engine would not route them here.
void apply_message(DesktopAgent& agent, const json& m) {
  if (m["type"] == "control-request") agent.add_control_session(m);
  if (m["type"] == "stop-control") agent.remove_control_session(m);
}

TEST(ControlSessions, FollowTheRelaysCount) {
  // The placeholder entry the agent uses when a count says controllers exist but no id was given.
  const std::string unknown = UNKNOWN_SESSION;
  // Worked example for "a count below the set trims it". After two steps the set is {placeholder,
  // "a"}. A stop for the unknown id "x" with count 1 then trims the set to one entry, dropping the
  // placeholder first and leaving {"a"}.
  const Case cases[] = {
      {"two controllers, then they leave one by one",
       {{R"({"type":"control-request","sessionId":"a","controllerCount":1})", {"a"}, true},
        {R"({"type":"control-request","sessionId":"b","controllerCount":2})", {"a", "b"}, true},
        {R"({"type":"stop-control","sessionId":"a","controllerCount":1})", {"b"}, true},
        {R"({"type":"stop-control","sessionId":"b","controllerCount":0})", {}, false}}},
      {"the same session twice is one entry; ids are trimmed",
       {{R"({"type":"control-request","sessionId":" a "})", {"a"}, true},
        {R"({"type":"control-request","sessionId":"a"})", {"a"}, true}}},
      {"stop without a count clears everyone",
       {{R"({"type":"control-request","sessionId":"a"})", {"a"}, true},
        {R"({"type":"control-request","sessionId":"b"})", {"a", "b"}, true},
        {R"({"type":"stop-control","sessionId":"a"})", {}, false}}},
      {"stop without id but with a count keeps a placeholder",
       {{R"({"type":"stop-control","controllerCount":2})", {unknown}, true}}},
      {"request without id or count only asks for capture",
       {{R"({"type":"control-request"})", {}, true}}},
      {"request without id but with a count adds the placeholder",
       {{R"({"type":"control-request","controllerCount":"2"})", {unknown}, true}}},
      {"a count below the set trims it, placeholder first",
       {{R"({"type":"control-request","controllerCount":1})", {unknown}, true},
        {R"({"type":"control-request","sessionId":"a"})", {unknown, "a"}, true},
        {R"({"type":"stop-control","sessionId":"x","controllerCount":1})", {"a"}, true}}},
      {"negative and junk counts are zero",
       {{R"({"type":"control-request","sessionId":"a"})", {"a"}, true},
        {R"({"type":"stop-control","controllerCount":-3})", {}, false}}},
      {"numeric session ids are read as text",
       {{R"({"type":"control-request","sessionId":42})", {"42"}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakePlatform platform;
    // A new agent for each case, so no session carries over from one case to the next.
    DesktopAgent agent(test::offline_config(), platform);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.message);
      apply_message(agent, json::parse(step.message));
      EXPECT_EQ(agent.control_sessions(), step.sessions);
      EXPECT_EQ(agent.capture_requested, step.capture_requested);
    }
  }
}

// Simulates macOS screen permission being denied: capture stays requested, but no worker starts,
// and the refusal is logged exactly once.
TEST(ControlSessions, RequestWithoutScreenPermissionIsRefused) {
  test::FakePlatform platform;
  platform.conventions = test::mac_conventions();
  platform.screen_trusted = false;
  test::LineRecorder lines;
  DesktopAgent agent(test::offline_config(), platform);
  agent.add_control_session(json::parse(R"({"type":"control-request","sessionId":"a"})"));
  EXPECT_TRUE(agent.capture_requested);
  EXPECT_FALSE(agent.capture_enabled);
  EXPECT_FALSE(agent.capture_worker_alive());
  EXPECT_EQ(lines.matching("[agent] screen capture permission is not granted").size(), 1u);
}

}  // namespace
}  // namespace orvi
