// Relay capture end to end: a known picture on a private X server, the real engine, and a
// stand-in relay that reads the frames, acknowledges them (or not) and decodes them.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "tests/support/jpeg_picture.h"
#include "tests/support/line_recorder.h"
#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/x_picture.h"
#include "tests/support/xvfb.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;
using test::RunningAgent;
using test::WsTestServer;

using test::Decoded;
using test::Rgb;

// Empty when the frame's image is no JPEG.
std::optional<Decoded> decode_frame(const json& frame) {
  const std::string b64 = frame.at("image");
  std::string jpeg(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // Base64 padding leaves up to two zero bytes after the JPEG's end marker; harmless here.
  jpeg.resize(static_cast<std::size_t>(std::max(n, 0)));
  return test::decode_jpeg(jpeg);
}

void expect_near(Rgb got, std::uint32_t rgb, const char* where) {
  EXPECT_NEAR(got.r, static_cast<int>(rgb >> 16), 24) << where;
  EXPECT_NEAR(got.g, static_cast<int>((rgb >> 8) & 0xFF), 24) << where;
  EXPECT_NEAR(got.b, static_cast<int>(rgb & 0xFF), 24) << where;
}

constexpr std::uint32_t kRed = 0xE02020, kGreen = 0x20C040, kBlue = 0x2040E0, kWhite = 0xF0F0F0;

class Capture : public ::testing::Test {
 protected:
  void start(const std::string& geometry) {
    x_ = std::make_unique<test::Xvfb>(geometry);
    setenv("DISPLAY", x_->display().c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  static AgentTimings timings() {
    AgentTimings t;
    t.reconnect_min_s = 0.1;
    t.heartbeat_interval_s = 0.5;
    return t;
  }

  // The next message of `type`, skipping others.
  static json next_of(WsTestServer::Connection& c, const std::string& type,
                      Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto m = c.next(deadline - Clock::now());
      if (!m) break;
      json j = json::parse(m->data);
      if (j["type"] == type) return j;
    }
    return json();
  }

  // The next frame with its arrival time.
  static std::pair<json, Clock::time_point> next_frame(WsTestServer::Connection& c,
                                                       Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto m = c.next(deadline - Clock::now());
      if (!m) break;
      json j = json::parse(m->data);
      if (j["type"] == "frame") return {j, m->at};
    }
    return {json(), Clock::now()};
  }

  std::unique_ptr<test::Xvfb> x_;
};

TEST_F(Capture, StreamsNumberedFramesOfTheScreen) {
  start("1920x1080x24");
  test::XPicture picture(x_->display(), {{0, 0, 960, 540, kRed},
                                         {960, 0, 960, 540, kGreen},
                                         {0, 540, 960, 540, kBlue},
                                         {960, 540, 960, 540, kWhite}});
  WsTestServer server;
  RunningAgent agent(server.url(), timings());
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");

  for (int expected_id = 1; expected_id <= 3; ++expected_id) {
    auto [frame, at] = next_frame(*relay);
    ASSERT_EQ(frame["frameId"], expected_id);
    EXPECT_EQ(frame["width"], 1280);
    EXPECT_EQ(frame["height"], 720);
    EXPECT_NEAR(frame["timestamp"].get<double>(),
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count(),
                5000);
    if (expected_id == 1) {
      const auto p = decode_frame(frame);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->width, 1280);
      ASSERT_EQ(p->height, 720);
      expect_near(p->at(320, 180), kRed, "top left");
      expect_near(p->at(960, 180), kGreen, "top right");
      expect_near(p->at(320, 540), kBlue, "bottom left");
      expect_near(p->at(960, 540), kWhite, "bottom right");
    }
    relay->send_text(json{{"type", "frame-ack"}, {"frameId", expected_id}}.dump());
  }
  const json status = next_of(*relay, "heartbeat");
  EXPECT_EQ(status.at("screen"),
            json({{"width", 1280}, {"height", 720}, {"inputWidth", 1920}, {"inputHeight", 1080}}));
  EXPECT_EQ(agent->geometry().input_origin, (Point{0, 0}));
}

TEST_F(Capture, KeepsAtMostTwoFramesInFlight) {
  start("800x600x24");
  AgentTimings t = timings();
  t.backpressure_grace_s = 0.6;
  t.backpressure_pause_s = 0.1;
  WsTestServer server;
  RunningAgent agent(server.url(), t);
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  auto [first, first_at] = next_frame(*relay);
  auto [second, second_at] = next_frame(*relay);
  EXPECT_EQ(first["frameId"], 1);
  EXPECT_EQ(second["frameId"], 2);
  // Without acknowledgements nothing more comes until the first two are written off.
  auto [third, third_at] = next_frame(*relay);
  EXPECT_EQ(third["frameId"], 3);
  EXPECT_GE(std::chrono::duration<double>(third_at - first_at).count(), 0.6 * 0.95);
}

TEST_F(Capture, AnAcknowledgementReleasesProduction) {
  start("800x600x24");
  AgentTimings t = timings();
  t.backpressure_grace_s = 60;  // nothing is written off during this test
  t.backpressure_pause_s = 0.05;
  WsTestServer server;
  RunningAgent agent(server.url(), t);
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  EXPECT_EQ(next_frame(*relay).first["frameId"], 1);
  EXPECT_EQ(next_frame(*relay).first["frameId"], 2);
  EXPECT_TRUE(next_frame(*relay, 600ms).first.is_null()) << "a third frame without an ack";
  EXPECT_EQ(agent->frames_in_flight(), 2u);
  relay->send_text(R"({"type":"frame-ack","frameId":"2"})");
  EXPECT_EQ(next_frame(*relay).first["frameId"], 3);
}

TEST_F(Capture, TheLastControllerLeavingEndsTheWorker) {
  start("800x600x24");
  WsTestServer server;
  RunningAgent agent(server.url(), timings());
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  relay->send_text(R"({"type":"control-request","sessionId":"c2","controllerCount":2})");
  auto [frame, at] = next_frame(*relay);
  ASSERT_FALSE(frame.is_null());
  EXPECT_TRUE(agent->capture_worker_alive());
  relay->send_text(R"({"type":"stop-control","sessionId":"c1","controllerCount":1})");
  relay->send_text(R"({"type":"stop-control","sessionId":"c2","controllerCount":0})");
  const auto deadline = Clock::now() + 10s;
  while (agent->capture_worker_alive() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(agent->capture_worker_alive());
  EXPECT_FALSE(agent->capture_requested);
  EXPECT_EQ(agent->frames_in_flight(), 0u);
}

// First luminance quantiser of a JPEG: 18 at quality 45, 24 at quality 34.
int first_luma_quantiser(const json& frame) {
  const std::string b64 = frame.at("image");
  std::string jpeg(b64.size(), '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  const auto at = jpeg.find("\xFF\xDB");
  return at == std::string::npos ? -1 : static_cast<unsigned char>(jpeg[at + 5]);
}

TEST_F(Capture, DragInputSwitchesToFastFrames) {
  start("2560x1600x24");
  AgentTimings t = timings();
  t.drag_fast_mode_s = 30;  // stays fast for the rest of the test once entered
  WsTestServer server;
  RunningAgent agent(server.url(), t);
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  auto [normal, normal_at] = next_frame(*relay);
  ASSERT_FALSE(normal.is_null());
  EXPECT_EQ(first_luma_quantiser(normal), 18);
  agent->enter_fast_frame_mode();
  relay->send_text(json{{"type", "frame-ack"}, {"frameId", normal["frameId"]}}.dump());
  // A frame already being made when the mode changed may still be a normal one.
  json fast;
  for (int i = 0; i < 3 && (fast.is_null() || first_luma_quantiser(fast) != 24); ++i) {
    fast = next_frame(*relay).first;
    ASSERT_FALSE(fast.is_null()) << "no frame " << i + 1 << " after entering fast mode";
    relay->send_text(json{{"type", "frame-ack"}, {"frameId", fast.at("frameId")}}.dump());
  }
  EXPECT_EQ(first_luma_quantiser(fast), 24);
  EXPECT_EQ(fast["width"], 1280);
  EXPECT_EQ(fast["height"], 800);
}

// With a period far longer than the test, a frame after the first comes only when an input
// asked for it; the other forms of the field change nothing.
TEST_F(Capture, AnInputAskingForAnEarlyFrameGetsOneAndNoOtherInputDoes) {
  start("1280x800x24");
  AgentTimings t = timings();
  t.frame_interval_s = 600;
  WsTestServer server;
  RunningAgent agent(server.url(), t);
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  auto [first, first_at] = next_frame(*relay);
  ASSERT_FALSE(first.is_null());
  relay->send_text(json{{"type", "frame-ack"}, {"frameId", first["frameId"]}}.dump());

  // Taps and returns the frames that came with its input result, or within `wait` after it.
  int n = 0;
  auto tap = [&](const json& early, Clock::duration wait) {
    json input = {{"type", "input"}, {"sessionId", "c1"}, {"action", "tap"},
                  {"x", 10},         {"y", 10},           {"inputId", std::to_string(++n)}};
    if (!early.is_null()) input["earlyFrame"] = early;
    relay->send_text(input.dump());
    std::vector<json> frames;
    bool answered = false;
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto m = relay->next(deadline - Clock::now());
      if (!m) break;
      json j = json::parse(m->data);
      if (j["type"] == "frame") frames.push_back(j);
      if (j["type"] == "input-result" && j["inputId"] == std::to_string(n)) {
        EXPECT_EQ(j["ok"], true) << j.dump();
        answered = true;
        deadline = Clock::now() + wait;
      }
      if (answered && !frames.empty()) break;
    }
    EXPECT_TRUE(answered);
    return frames;
  };
  // Frames are numbered one after another, so the early frame's number shows that none came
  // for the inputs before it, even one still on its way when their results arrived.
  for (const json& ignored : {json(), json(false), json("true"), json(1)}) {
    SCOPED_TRACE(ignored.dump());
    EXPECT_TRUE(tap(ignored, 0ms).empty()) << "a frame came without being asked for";
  }
  const auto frames = tap(true, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["frameId"], first["frameId"].get<int>() + 1);
}

TEST_F(Capture, UsesTheFirstMonitorWithItsOffset) {
  start("2560x1440x24");
  test::XPicture picture(x_->display(),
                         {{1280, 200, 1280, 1024, kGreen}, {1280, 200, 100, 100, kBlue}});
  picture.add_monitor("RIGHT", 1280, 200, 1280, 1024);
  WsTestServer server;
  RunningAgent agent(server.url(), timings());
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  auto [frame, at] = next_frame(*relay);
  ASSERT_EQ(frame["width"], 1280);
  ASSERT_EQ(frame["height"], 1024);
  const auto p = decode_frame(frame);
  ASSERT_TRUE(p);
  expect_near(p->at(50, 50), kBlue, "monitor's top left");
  expect_near(p->at(640, 512), kGreen, "monitor's middle");
  const FrameGeometry g = agent->geometry();
  EXPECT_EQ(g.input_origin, (Point{1280, 200}));
  EXPECT_EQ(g.screen, (ScreenInfo{1280, 1024, 1280, 1024}));
}

}  // namespace
}  // namespace orvi

namespace orvi {
namespace {

// A screen whose every grab fails.
class BrokenScreen : public GrabContext {
 public:
  std::vector<CaptureArea> list_areas() override { return {{0, 0, 640, 480}}; }
  ImageView grab(const CaptureArea&) override { throw std::runtime_error("grab exploded"); }
};

TEST(CaptureFailures, AreReportedAtMostOncePerSpacing) {
  test::LineRecorder lines;
  auto platform = std::make_unique<test::FakePlatform>();
  platform->open = [] { return std::make_unique<BrokenScreen>(); };
  AgentTimings t;
  t.reconnect_min_s = 0.1;
  t.heartbeat_interval_s = 60;
  t.frame_interval_s = 0.01;
  t.capture_error_spacing_s = 0.4;
  WsTestServer server;
  RunningAgent agent(server.url(), t, std::move(platform));
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  relay->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  ASSERT_TRUE(lines.wait_for("[agent] capture failed: grab exploded", 3));
  // The lines are stamped when written, a moment after the agent decided to report, and that
  // moment varies on a loaded machine; unspaced reports would come a frame (10 ms) apart.
  const auto reports = lines.matching("[agent] capture failed: ");
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(std::chrono::duration<double>(reports[i].at - reports[i - 1].at).count(), 0.35);
  }
  // Each report comes with a status; dozens of failed grabs happened in between.
  int statuses = 0;
  while (auto m = relay->next(200ms)) {
    if (json::parse(m->data)["type"] == "status") ++statuses;
  }
  const int reported = static_cast<int>(lines.matching("[agent] capture failed: ").size());
  EXPECT_GE(statuses, reported);  // one per report, plus the control-request's
  EXPECT_LE(statuses, reported + 2);
}

// A small screen whose closing waits until the test lets it go, so that a worker can be
// held between leaving its loop and ending. It counts grabs and closings.
struct ScreenGate {
  std::mutex mutex;
  std::condition_variable changed;
  int grabs = 0;
  int closings = 0;
  int released = 0;
  bool open = false;  // every closing goes through at once

  template <class Pred>
  bool wait(Pred pred, Clock::duration timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  void release(int count) {
    {
      std::lock_guard lock(mutex);
      released = count;
    }
    changed.notify_all();
  }
  void open_all() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

class GatedScreen : public GrabContext {
 public:
  explicit GatedScreen(std::shared_ptr<ScreenGate> gate)
      : gate_(std::move(gate)), pixels_(64 * 48 * 4, 0x80) {}
  ~GatedScreen() override {
    std::unique_lock lock(gate_->mutex);
    const int mine = ++gate_->closings;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open || gate_->released >= mine; });
  }
  std::vector<CaptureArea> list_areas() override { return {{0, 0, 64, 48}}; }
  ImageView grab(const CaptureArea&) override {
    {
      std::lock_guard lock(gate_->mutex);
      ++gate_->grabs;
    }
    gate_->changed.notify_all();
    return {pixels_.data(), 64, 48, 64 * 4};
  }

 private:
  std::shared_ptr<ScreenGate> gate_;
  std::vector<std::uint8_t> pixels_;
};

TEST(CaptureRestart, StopAndStartInATightLoopAlwaysEndsWithFramesFlowing) {
  auto gate = std::make_shared<ScreenGate>();
  auto platform = std::make_unique<test::FakePlatform>();
  platform->open = [gate] { return std::make_unique<GatedScreen>(gate); };
  AgentTimings t;
  t.reconnect_min_s = 0.1;
  t.heartbeat_interval_s = 60;
  t.frame_interval_s = 0.01;
  WsTestServer server;
  RunningAgent agent(server.url(), t, std::move(platform));
  // Declared after the engine, so it goes first: the engine's last worker may close freely.
  struct OpenAtEnd {
    ScreenGate& gate;
    ~OpenAtEnd() { gate.open_all(); }
  } open_at_end{*gate};
  auto relay = server.connection(0);
  ASSERT_TRUE(relay);
  // Messages up to the next status; frames on the way are acknowledged.
  auto until_status = [&] {
    while (auto m = relay->next(10s)) {
      const json j = json::parse(m->data);
      if (j["type"] == "status") return true;
      if (j["type"] == "frame") {
        relay->send_text(json{{"type", "frame-ack"}, {"frameId", j["frameId"]}}.dump());
      }
    }
    return false;
  };
  const std::string request = R"({"type":"control-request","sessionId":"c1","controllerCount":1})";
  const std::string stop = R"({"type":"stop-control","sessionId":"c1","controllerCount":0})";
  relay->send_text(request);
  ASSERT_TRUE(until_status());
  ASSERT_TRUE(gate->wait([&] { return gate->grabs > 0; }));

  for (int round = 1; round <= 20; ++round) {
    // Half of the requests come while the worker is on its way out, the others after it ended.
    const bool while_ending = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (while_ending ? ", while ending" : ""));
    relay->send_text(stop);
    ASSERT_TRUE(until_status());
    ASSERT_TRUE(gate->wait([&] { return gate->closings >= round; }));
    int grabs = 0;
    {
      std::lock_guard lock(gate->mutex);
      grabs = gate->grabs;
    }
    if (while_ending) {
      relay->send_text(request);
      ASSERT_TRUE(until_status());  // the request has been handled
      gate->release(round);
    } else {
      gate->release(round);
      const auto deadline = Clock::now() + 10s;
      while (agent->capture_worker_alive() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_FALSE(agent->capture_worker_alive());
      relay->send_text(request);
      ASSERT_TRUE(until_status());
    }
    ASSERT_TRUE(gate->wait([&] { return gate->grabs > grabs; })) << "nothing captures";
  }
  EXPECT_TRUE(agent->capture_worker_alive());
}

}  // namespace
}  // namespace orvi
