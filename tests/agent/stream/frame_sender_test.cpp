// Frame accounting on a link slower than the stream: the relay stand-in stops taking bytes, so
// the agent's frame sits in its write.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "agent/core/desktop_agent.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;
using test::RunningAgent;
using test::WsTestServer;

// Noise compresses badly: every frame is several hundred kilobytes, far more than the
// kernel lets wait on a connection whose reader has stopped.
class NoiseScreen : public GrabContext {
 public:
  explicit NoiseScreen(std::atomic<int>& grabs) : grabs_(grabs), pixels_(kWidth * kHeight * 4) {
    std::mt19937 random(7);
    for (auto& p : pixels_) p = static_cast<std::uint8_t>(random());
  }
  std::vector<CaptureArea> list_areas() override { return {{0, 0, kWidth, kHeight}}; }
  ImageView grab(const CaptureArea&) override {
    ++grabs_;
    return {pixels_.data(), kWidth, kHeight, kWidth * 4};
  }

 private:
  static constexpr int kWidth = 1280, kHeight = 720;
  std::atomic<int>& grabs_;
  std::vector<std::uint8_t> pixels_;
};

template <class P>
bool eventually(P predicate, Clock::duration timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

json next_of(WsTestServer::Connection& c, const std::string& type) {
  while (auto m = c.next()) {
    json j = json::parse(m->data);
    if (j["type"] == type) return j;
  }
  return json();
}

TEST(FrameSender, AFrameCountsAsSentOnlyOnceItsWriteCompleted) {
  std::atomic<int> grabs{0};
  auto platform = std::make_unique<test::FakePlatform>();
  platform->open = [&grabs] { return std::make_unique<NoiseScreen>(grabs); };
  AgentTimings t;
  t.reconnect_min_s = 0.1;
  t.heartbeat_interval_s = 60;
  t.frame_interval_s = 0.01;
  t.backpressure_pause_s = 0.05;
  t.backpressure_grace_s = 60;  // nothing is written off during this test
  WsTestServer server;
  RunningAgent agent(server.url(), t, std::move(platform));
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->next());  // hello-device
  // From here the stand-in takes at most one more message, the control request's status, which
  // goes out before the first frame is encoded; the frame stays in the connection.
  relay->stop_reading();
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");

  ASSERT_TRUE(eventually([&] { return agent->frame_being_written(); }));
  EXPECT_EQ(agent->frames_in_flight(), 0u) << "counted before the link took it";
  EXPECT_TRUE(agent->should_pause_for_frame_backpressure());
  EXPECT_EQ(grabs, 1) << "grabbed again while the last frame was still being written";

  relay->resume_reading();
  EXPECT_EQ(next_of(*relay, "frame")["frameId"], 1);
  ASSERT_TRUE(eventually([&] { return agent->frames_in_flight() > 0; }));
  // One in flight leaves room for the next, which follows without an acknowledgement.
  EXPECT_EQ(next_of(*relay, "frame")["frameId"], 2);
}

}  // namespace
}  // namespace orvi
