// The real agent against the real relay: what one sends, the other understands.

#include <csignal>

#include "tests/relay/relay_fixture.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace orvi::test {
namespace {

class AgentInterop : public RelayFixture {};

TEST_F(AgentInterop, AgentRegistersAndAnswersItsController) {
  Xvfb display;
  ChildProcess agent(
      ORVI_AGENT_BINARY,
      {"--server", relay_->local_url(), "--nogui", "--config", (dir_ / "agent.json").string()},
      {{"HOME", dir_.path().string()}, {"DISPLAY", display.display()}});
  auto id_line = agent.wait_for_line("设备 ID: ", 10s);
  auto code_line = agent.wait_for_line("验证码: ", 10s);
  ASSERT_TRUE(id_line && code_line);
  const std::string id = id_line->substr(id_line->find(": ") + 2);
  const std::string code = code_line->substr(code_line->find(": ") + 2);
  ASSERT_TRUE(agent.wait_for_line("device online id=" + id, 10s));

  auto c = controller_hello(id, code);
  auto admitted = c->wait_for("admitted");
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)["device"]["id"], id);
  EXPECT_FALSE((*admitted)["device"].contains("verificationCode"));
  // The agent answers the control-request the relay sent it with a status.
  auto status = c->wait_for("status", 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["id"], id);
  EXPECT_FALSE(status->contains("verificationCode"));

  // A wrong code never reaches the agent.
  auto wrong = controller_hello(id, code == "000000" ? "111111" : "000000");
  EXPECT_EQ(wrong->wait_for("refused").value_or(Json())["reason"], "wrong_code");

  agent.signal(SIGTERM);
  agent.wait(10s);
  EXPECT_TRUE(c->wait_for("device-offline", 10s));
}

}  // namespace
}  // namespace orvi::test
