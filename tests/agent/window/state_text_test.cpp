// The state line follows the engine's flags.

#include <gtest/gtest.h>

#include "agent/window/state_text.h"

namespace orvi {
namespace {

TEST(StateText, FollowsTheEngineFlags) {
  struct Case {
    bool has_engine, running, connected;
    std::string_view text;
  };
  const Case cases[] = {
      {false, false, false, "已停止"},
      {true, true, false, "连接中"},
      {true, true, true, "在线，正在等待 H5 控制"},
      {true, false, false, "已停止"},
      // stop() was called but the connection has not gone yet.
      {true, false, true, "在线，正在等待 H5 控制"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_state_text(c.has_engine, c.running, c.connected), c.text)
        << c.has_engine << c.running << c.connected;
  }
}

}  // namespace
}  // namespace orvi
