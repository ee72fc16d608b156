// The real agent against the real relay: what one sends, the other understands.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/relay/real_agent.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace orvi::test {
namespace {

// Runs the relay in process with its uploads kept under the test directory, so a test can check
// that the relay's copies are gone.
class AgentInterop : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override { c.upload_dir = dir_ / "uploads"; }

  // Starts the agent against the relay and reads its identity off its first lines.
  void start_agent(const std::string& display) {
    // ASSERT_NO_FATAL_FAILURE stops the test here if start_real_agent failed, instead of going on
    // with an agent that has no id or code.
    ASSERT_NO_FATAL_FAILURE(
        start_real_agent(agent_, ORVI_AGENT_BINARY, relay_->local_url(), dir_.path(), display));
  }

  RealAgent agent_;
};

TEST_F(AgentInterop, AgentRegistersAndAnswersItsController) {
  // The agent draws on this private display, which lives until the end of the test.
  Xvfb display;
  ASSERT_NO_FATAL_FAILURE(start_agent(display.display()));
  const std::string id = agent_.id;
  const std::string code = agent_.code;
  ChildProcess& agent = *agent_.process;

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

  // Once the agent is stopped, the relay must tell its admitted controller that the device went
  // offline.
  agent.signal(SIGTERM);
  agent.wait(10s);
  EXPECT_TRUE(c->wait_for("device-offline", 10s));
}

TEST_F(AgentInterop, PushedFileIsFetchedOnceAndSavedWithItsDigest) {
  Xvfb display;
  ASSERT_NO_FATAL_FAILURE(start_agent(display.display()));
  auto c = controller_hello(agent_.id, agent_.code);
  auto admitted = c->wait_for("admitted");
  ASSERT_TRUE(admitted);

  // A fixed seed gives the same 3 MiB (3 << 20 = 3,145,728 bytes) of random data on every run.
  std::mt19937 gen(7);
  std::string data(3 << 20, '\0');
  for (auto& ch : data) ch = static_cast<char>(gen() & 0xff);
  // The upload is authorised by the uploadToken from the admitted message, and the name is
  // percent-encoded in the query.
  auto res = http_request(
      "POST", http_url("/upload?name=%E6%8A%A5%E5%91%8A.bin"),
      {{"Authorization", "Bearer " + (*admitted)["uploadToken"].get<std::string>()}}, data);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string transfer = Json::parse(res.body)["transferId"];

  // Two statuses arrive in order for one transfer, first downloading and then saved.
  auto downloading = c->wait_for("file-transfer-status", 10s);
  ASSERT_TRUE(downloading);
  EXPECT_EQ((*downloading)["transferId"], transfer);
  EXPECT_EQ((*downloading)["status"], "downloading");
  auto saved = c->wait_for("file-transfer-status", 30s);
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["status"], "saved") << saved->dump();
  EXPECT_EQ((*saved)["bytes"], data.size());

  const std::filesystem::path path = (*saved)["path"].get<std::string>();
  // The agent saves under Downloads/ORVI-Farsee in the directory it was started with, using the
  // decoded name.
  EXPECT_EQ(path, dir_ / "Downloads" / "ORVI-Farsee" / "报告.bin");
  std::ifstream in(path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256_hex(got), sha256_hex(data));
  // The one-time link is spent and the relay's copy is gone.
  EXPECT_TRUE(eventually([&] { return relay_->files_waiting() == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(config_.upload_dir));
}

}  // namespace
}  // namespace orvi::test
