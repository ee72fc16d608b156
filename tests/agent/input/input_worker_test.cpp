// The input worker on the relay path: a stand-in relay sends `input` messages to the real
// engine, whose platform records input instead of performing it, and reads the replies.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/platform/mac/platform_mac.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/mac/fake_frameworks.h"
#include "tests/support/line_recorder.h"
#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;
using test::RunningAgent;
using test::WsTestServer;

class InputWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = std::make_shared<test::FakeInput>();
    auto platform = std::make_unique<test::FakePlatform>();
    platform->input = input_;
    AgentTimings t;
    t.reconnect_min_s = 0.1;
    agent_ = std::make_unique<RunningAgent>(server_.url(), t, std::move(platform));
    relay_ = server_.connection(0);
    ASSERT_TRUE(relay_);
    ASSERT_EQ(next()["type"], "hello-device");
  }
  // A test that fails while the fake holds the input worker must still let it go: the
  // engine's destructor joins the worker.
  void TearDown() override { input_->release(); }

  // The next message from the agent, whatever it is; null after the deadline.
  json next(Clock::duration timeout = 10s) {
    auto m = relay_->next(timeout);
    return m ? json::parse(m->data) : json();
  }

  json next_of(const std::string& type, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      json m = next(deadline - Clock::now());
      if (m.is_null() || m["type"] == type) return m;
    }
    return json();
  }

  void send(json message) {
    message["type"] = "input";
    relay_->send_text(message.dump());
  }

  test::LineRecorder lines_;
  std::shared_ptr<test::FakeInput> input_;
  WsTestServer server_;
  std::unique_ptr<RunningAgent> agent_;
  std::shared_ptr<WsTestServer::Connection> relay_;
};

TEST_F(InputWorker, AnswersEachCommandAndReportsFailures) {
  input_->fail("down middle", "XTest refused the button");
  input_->fail("down right", std::string(1000, 'e'));
  input_->fail("key_down q", "no key\nnamed q");
  const struct {
    const char* name;
    json message;
    bool ok;
    std::string error;
  } cases[] = {
      {"a tap", {{"action", "tap"}, {"x", 1}}, true, ""},
      {"an unknown action", {{"action", "pinch"}}, true, ""},
      {"a duration that is not a number, whatever the action",
       {{"action", "pinch"}, {"duration", "slow"}},
       false,
       R"(duration is not a number: "slow")"},
      {"a deltaY that is not a whole number",
       {{"action", "scroll"}, {"deltaY", "1.5"}},
       false,
       R"(deltaY is not a whole number: "1.5")"},
      {"the facility fails",
       {{"action", "tap"}, {"button", "middle"}},
       false,
       "XTest refused the button"},
      {"a long error is cut to 400 characters",
       {{"action", "tap"}, {"button", "right"}},
       false,
       std::string(400, 'e')},
      {"an error text with a line break",
       {{"action", "key"}, {"key", "q"}},
       false,
       "no key\nnamed q"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json message = c.message;
    message["inputId"] = "in-" + std::to_string(++id);
    message["sessionId"] = "ctl-1";
    send(message);
    const auto reply = relay_->next(10s);
    ASSERT_TRUE(reply);
    // Field order is part of the wire form.
    EXPECT_EQ(reply->data, ordered_json({{"type", "input-result"},
                                         {"sessionId", "ctl-1"},
                                         {"inputId", "in-" + std::to_string(id)},
                                         {"action", c.message["action"]},
                                         {"ok", c.ok},
                                         {"error", c.error}})
                               .dump());
    if (!c.ok) {
      // A failure is followed by a status whose permission answer comes from the probe.
      const json status = next();
      EXPECT_EQ(status["type"], "status");
      EXPECT_EQ(status["permissions"]["inputControl"], true);
      // The log keeps to one line: standard output is read line by line.
      std::string logged = c.error.substr(0, 40);
      std::replace(logged.begin(), logged.end(), '\n', ' ');
      EXPECT_TRUE(lines_.wait_for("[agent] input failed: " + logged));
    }
  }
  EXPECT_TRUE((*agent_)->control_enabled);
}

// The real macOS platform, over our fake frameworks, with the host app's input bridge on: the
// command goes to the host app as a line and is answered as done; one the line cannot carry is
// answered as failed, with the reason.
TEST(InputBridge, ACommandGoesToTheHostAppAsALine) {
  fakes::FakeFrameworks fake(FAKE_MAC_FULL);
  test::ScopedEnv bridge("ORVI_MAC_INPUT_BRIDGE", "1");
  test::ScopedEnv host_trusted("ORVI_MAC_INPUT_TRUSTED", "1");
  test::LineRecorder lines;
  WsTestServer server;
  RunningAgent agent(server.url(), AgentTimings{}, make_mac_platform(fake.paths()));
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  const auto next_of = [&](const std::string& type) {
    for (auto m = relay->next(10s); m; m = relay->next(10s)) {
      json message = json::parse(m->data);
      if (message["type"] == type) return message;
    }
    return json();
  };
  ASSERT_EQ(next_of("hello-device")["type"], "hello-device");
  relay->send_text(R"({"type":"input","action":"tap","x":5,"y":5,"inputId":"in-1"})");
  const json result = next_of("input-result");
  ASSERT_EQ(result["inputId"], "in-1");
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(lines.wait_for(R"(__ORVI_INPUT__{"type":"input","action":"tap","x":5,"y":5,)"));
  relay->send_text(R"({"type":"input","action":"scroll","deltaY":"abc","inputId":"in-2"})");
  const json failed = next_of("input-result");
  ASSERT_EQ(failed["inputId"], "in-2");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], R"(deltaY is not a number: "abc")");
  EXPECT_TRUE(lines.wait_for(R"([agent] input failed: deltaY is not a number: "abc")"));
}

TEST_F(InputWorker, RepliesOnlyWhenTheCommandCarriesAnId) {
  send({{"action", "tap"}});
  send({{"action", "tap"}, {"inputId", ""}, {"sessionId", nullptr}});
  send({{"action", "tap"}, {"sessionId", "ctl-1"}});
  send({{"action", "tap"}, {"inputId", 7}});
  const json first = next();
  EXPECT_EQ(first["sessionId"], "ctl-1");
  EXPECT_EQ(first["inputId"], "");
  const json second = next();
  EXPECT_EQ(second["sessionId"], "");
  EXPECT_EQ(second["inputId"], "7");
  // Commands run in order, so the first two have run by now too.
  const auto calls = input_->lines();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "down left"), 4)
      << "every command ran, answered or not";
}

// The worker copies and answers every command it takes; a command nested this deep would take
// one stack frame per level to copy. It is ignored like any malformed message.
TEST_F(InputWorker, DeeplyNestedCommandsAreIgnored) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  relay_->send_text(R"({"type":"input","action":"tap","inputId":"deep","x":)" + deep + "}");
  send({{"action", "tap"}, {"inputId", "after"}});
  const json reply = next_of("input-result");
  EXPECT_EQ(reply["inputId"], "after");
  const auto calls = input_->lines();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "down left"), 1) << "only the second tap ran";
}

TEST_F(InputWorker, ClosingTheConnectionReleasesAHeldDrag) {
  send({{"action", "dragStart"}, {"x", 5}, {"y", 5}, {"button", "right"}, {"inputId", "d"}});
  ASSERT_EQ(next_of("input-result")["ok"], true);
  relay_->send_text(R"({"type":"server-replaced"})");
  EXPECT_TRUE(input_->wait_for_line("up right"));
  EXPECT_TRUE(lines_.wait_for("another client replaced this device session"));
}

TEST_F(InputWorker, ClosingTheConnectionCutsASwipeShort) {
  send({{"action", "swipe"},
        {"x", 0},
        {"y", 0},
        {"x2", 1000},
        {"y2", 0},
        {"duration", 5000},
        {"inputId", "s"}});
  ASSERT_TRUE(input_->wait_for_line("down left"));
  relay_->send_text(R"({"type":"server-replaced"})");
  // The connection thread does not sit out the gesture's five seconds before reconnecting.
  auto second = server_.connection(1, 3s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(input_->wait_for_line("up left"));
  const auto calls = input_->lines();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "move 1000,0"), 0)
      << "released where it was, not played out to its end";

  // A gesture of the new connection runs in full.
  second->send_text(json{
      {"type", "input"},
      {"action", "swipe"},
      {"x", 0},
      {"y", 0},
      {"x2", 300},
      {"y2", 0},
      {"duration", 50}}.dump());
  EXPECT_TRUE(input_->wait_for_line("move 300,0"));
}

TEST_F(InputWorker, AFloodIsBoundedByTheQueue) {
  // The first command holds the worker inside the facility until released.
  input_->block("move");
  auto command = [](const std::string& id) {
    return json{{"action", "tap"}, {"x", 1}, {"y", 1}, {"inputId", id}, {"sessionId", "s"}};
  };
  send(command("1"));
  ASSERT_TRUE(input_->wait_blocked());
  for (int i = 2; i <= 10000; ++i) send(command(std::to_string(i)));
  // Messages are handled in order, so this status comes after all of the inputs.
  relay_->send_text(R"({"type":"stop-control","sessionId":"x"})");
  ASSERT_EQ(next_of("status", 60s)["type"], "status");
  EXPECT_EQ((*agent_)->input_queue.size(), INPUT_QUEUE_CAPACITY);

  input_->release();
  std::vector<std::string> answered;
  while (answered.empty() || answered.back() != std::to_string(INPUT_QUEUE_CAPACITY + 1)) {
    const json reply = next_of("input-result", 30s);
    ASSERT_FALSE(reply.is_null()) << "after " << answered.size() << " replies";
    answered.push_back(reply["inputId"]);
  }
  // Once the 513th is answered the queue is empty: anything later would have been accepted.
  send(command("after"));
  EXPECT_EQ(next_of("input-result")["inputId"], "after");
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= INPUT_QUEUE_CAPACITY + 1; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace orvi
