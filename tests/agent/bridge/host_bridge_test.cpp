// The host bridge in the engine: the real macOS platform over our fake frameworks, a stand-in
// relay on loopback, and a real pipe as the host app's side of standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/platform/mac/platform_mac.h"
#include "common/bridge_lines.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/mac/fake_frameworks.h"
#include "tests/support/line_recorder.h"
#include "tests/support/relay_messages.h"
#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;
using test::RunningAgent;
using test::WsTestServer;

const std::string kStart(bridge::CAPTURE_START_LINE);
const std::string kStop(bridge::CAPTURE_STOP_LINE);

std::string frame(const bridge::FrameHeader& header, const std::string& jpeg) {
  bridge::FrameHeader h = header;
  h.bytes = static_cast<std::int64_t>(jpeg.size());
  return bridge::frame_bytes_line(h) + "\n" + jpeg;
}

struct BinaryFrame {
  std::string header;
  std::string jpeg;
  json fields() const { return json::parse(header); }
};

class HostBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  void TearDown() override {
    agent_.reset();
    if (write_end_ >= 0) ::close(write_end_);
    ::close(read_end_);
  }

  void start(bool screen_trusted = true, AgentTimings timings = {}) {
    AgentSettings settings = AgentSettings::from_environment(timings);
    settings.host_screen_trusted = screen_trusted;
    settings.host_input_trusted = true;
    settings.bridge_input_fd = read_end_;
    agent_ = std::make_unique<RunningAgent>(server_.url(), std::move(settings),
                                            make_mac_platform(fake_.paths()));
    relay_ = server_.connection(0);
    ASSERT_TRUE(relay_);
    ASSERT_EQ(next_of("hello-device")["type"], "hello-device");
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(write_end_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // A controller arrives and the worker asks the host app to capture; the status that answers
  // the request has gone out.
  void control() {
    const std::size_t starts = count(kStart);
    relay_->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
    ASSERT_EQ(next_of("status")["type"], "status");
    ASSERT_TRUE(lines_.wait_for(kStart, starts + 1));
  }

  json next_of(const std::string& type) { return test::next_message_of(*relay_, type); }

  std::optional<BinaryFrame> next_frame(Clock::duration timeout = 10s) {
    for (auto m = relay_->next(timeout); m; m = relay_->next(timeout)) {
      if (!m->binary) continue;
      const std::string& d = m->data;
      EXPECT_EQ(d.substr(0, 5), "ORVF1");
      const std::uint32_t n = static_cast<std::uint8_t>(d[5]) |
                              static_cast<std::uint8_t>(d[6]) << 8 |
                              static_cast<std::uint8_t>(d[7]) << 16 |
                              static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[8])) << 24;
      return BinaryFrame{d.substr(9, n), d.substr(9 + n)};
    }
    return std::nullopt;
  }

  // A frame still being written holds the next one back, so a test that wants the next frame
  // forwarded waits for the write of the last one to end.
  void wait_written() {
    const auto deadline = Clock::now() + 10s;
    while ((*agent_)->frame_being_written() && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }

  std::size_t count(const std::string& line) const { return lines_.matching(line).size(); }

  fakes::FakeFrameworks fake_{FAKE_MAC_FULL};
  test::ScopedEnv capture_bridge_{"ORVI_MAC_CAPTURE_BRIDGE", "1"};
  test::ScopedEnv input_bridge_{"ORVI_MAC_INPUT_BRIDGE", "1"};
  test::LineRecorder lines_;
  WsTestServer server_;
  int read_end_ = -1;
  int write_end_ = -1;
  std::unique_ptr<RunningAgent> agent_;
  std::shared_ptr<WsTestServer::Connection> relay_;
};

TEST_F(HostBridge, ForwardsHostFramesAsTheyCame) {
  start();
  // No controller yet: consumed, dropped, and no frame number taken. The permission change
  // read after it shows that it has been read.
  write(frame({1280, 720, 1440, 900, 0, 5}, "early"));
  write(bridge::permission_line(true, false) + "\n");
  EXPECT_EQ(next_of("status")["permissions"]["inputControl"], false);
  control();
  const std::string jpeg = std::string("\xFF\xD8\0\n\r\n__ORVI_PERMISSION__{}\n\xFF\xD9", 31);
  write(frame({1280, 720, 1440, 900, 0, 1700000000123}, jpeg));
  auto first = next_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header,
            R"({"frameId":1,"frameKind":"jpeg","width":1280,"height":720,"inputWidth":1440,)"
            R"("inputHeight":900,"timestamp":1700000000123})");
  EXPECT_EQ(first->jpeg, jpeg) << "byte for byte";
  EXPECT_EQ((*agent_)->geometry().input_origin, (Point{0, 0}));

  // A second frame in flight; a third is dropped while neither is acknowledged.
  wait_written();
  write(frame({1280, 720, 0, 0, 0, 0}, "second"));
  auto second = next_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fields()["frameId"], 2);
  EXPECT_EQ(second->fields()["inputWidth"], 1280) << "inputWidth 0 falls back to width";
  EXPECT_NEAR(second->fields()["timestamp"].get<double>(),
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count(),
              10000)
      << "timestamp 0 falls back to now";
  ASSERT_TRUE(lines_.wait_for(kStop)) << "the worker stops the host app's capture meanwhile";
  write(frame({1280, 720, 1440, 900, 0, 7}, "dropped"));
  // The permission change below is read after the dropped frame: its status shows the
  // geometry of the second frame, and nothing of the third came.
  write(bridge::permission_line(true, true) + "\n");
  const json status = next_of("status");
  EXPECT_EQ(status["screen"]["inputWidth"], 1280);
  EXPECT_EQ(status["permissions"]["inputControl"], true);
  relay_->send_text(R"({"type":"frame-ack","frameId":1})");
  relay_->send_text(R"({"type":"frame-ack","frameId":2})");
  // Acknowledged: the worker asks the host app to capture again.
  ASSERT_TRUE(lines_.wait_for(kStart, 2));
  wait_written();
  write(frame({640, 360, 1440, 900, 0, 9}, "third"));
  auto third = next_frame();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->fields()["frameId"], 3) << "one number sequence, none taken by drops";
  EXPECT_EQ(third->jpeg, "third");

  // Sizes and data that are missing or empty drop the frame without a line or a number.
  (*agent_)->send_bridge_binary_frame(json{{"width", 4}, {"height", 4}}, "");
  (*agent_)->send_bridge_binary_frame(json{{"width", 0}, {"height", 4}}, "x");
  (*agent_)->send_bridge_frame(json{{"width", 4}, {"height", 4}});
  wait_written();
  write(frame({640, 360, 1440, 900, 0, 9}, "fourth"));
  auto fourth = next_frame();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->fields()["frameId"], 4);
  EXPECT_EQ(count("bridge"), 0u);
}

TEST_F(HostBridge, MalformedFramesAreLoggedAtMostOnceInAWhile) {
  start();
  control();
  write("__ORVI_FRAME_BYTES__{\"bytes\":\"x\",\"width\":2,\"height\":2}\n");
  ASSERT_TRUE(lines_.wait_for("[agent] bridge"));
  EXPECT_EQ(lines_.lines().back().text,
            R"([agent] bridge binary frame failed: bytes is not a number: "x")");
  EXPECT_FALSE((*agent_)->capture_enabled);
  // Within the next few seconds further failures only clear capture_enabled.
  write("__ORVI_FRAME__{\"image\":\"QUJD\",\"width\":\"wide\",\"height\":2}\n");
  write("__ORVI_FRAME_BYTES__{bad\n");
  write(frame({2, 2, 2, 2, 0, 0}, "ok"));
  ASSERT_TRUE(next_frame());
  EXPECT_EQ(count("[agent] bridge"), 1u);
}

TEST_F(HostBridge, FailureLinesAreExactValidUtf8AndShort) {
  AgentTimings timings;
  timings.bridge_failure_spacing_s = 0;
  start(true, timings);
  control();
  write("__ORVI_FRAME__{\"image\":\"QUJD\",\"width\":\"wide\",\"height\":2}\n");
  ASSERT_TRUE(lines_.wait_for("[agent] bridge frame failed: "));
  EXPECT_EQ(lines_.matching("[agent] bridge")[0].text,
            R"([agent] bridge frame failed: width is not a number: "wide")");
  // The picture must not break out of the message that is built around it.
  write("__ORVI_FRAME__{\"image\":\"QUJD\\\",\\\"type\\\":\\\"x\",\"width\":2,\"height\":2}\n");
  ASSERT_TRUE(lines_.wait_for("[agent] bridge frame failed: image is not Base64"));
  write("__ORVI_FRAME_BYTES__{\"bytes\":30000000}\n" + std::string(30'000'000, 'J'));
  ASSERT_TRUE(lines_.wait_for(
      "[agent] bridge binary frame failed: a frame of 30000000 bytes is over the limit of "
      "20000000 bytes"));
  // A parser's error quoting the host's bytes, malformed UTF-8 included.
  write("__ORVI_FRAME_BYTES__{\"bytes\":\xff\xfe" + std::string(1000, 'a') + "}\n");
  const auto bad = lines_.wait_for("[agent] bridge binary frame failed: [json");
  ASSERT_TRUE(bad);
  EXPECT_LE(bad->text.size(), std::string("[agent] bridge binary frame failed: ").size() + 400);
  EXPECT_EQ(bad->text.find('\xff'), std::string::npos);
  // After all of it, frames still flow.
  write(frame({2, 2, 2, 2, 0, 0}, "ok"));
  auto ok = next_frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->jpeg, "ok");
}

TEST_F(HostBridge, APermissionGrantStartsCaptureForAWaitingController) {
  start(/*screen_trusted=*/false);
  relay_->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  // The refused start's status and the control request's own.
  EXPECT_EQ(next_of("status")["permissions"]["screenCapture"], false);
  EXPECT_EQ(next_of("status")["permissions"]["screenCapture"], false);
  // The same state again sends nothing; the grant sends one status, then capture starts.
  write(bridge::permission_line(false, true) + "\n");
  write(bridge::permission_line(true, true) + "\n");
  EXPECT_EQ(next_of("status")["permissions"]["screenCapture"], true);
  ASSERT_TRUE(lines_.wait_for(kStart));
  // Malformed permission lines are ignored: the next status is that of the next change.
  write("__ORVI_PERMISSION__{screen\n__ORVI_PERMISSION__[[[\n");
  write(bridge::permission_line(true, false) + "\n");
  const json change = next_of("status");
  EXPECT_EQ(change["permissions"]["screenCapture"], true);
  EXPECT_EQ(change["permissions"]["inputControl"], false);
  EXPECT_EQ(count(kStart), 1u) << "one worker, one start";
}

TEST_F(HostBridge, InputGoesToTheHostAppInItsOwnSpace) {
  start();
  control();
  write(frame({1280, 720, 1440, 900, 0, 0}, "f"));
  ASSERT_TRUE(next_frame());
  const auto input = [&](const json& fields) {
    json m = fields;
    m["type"] = "input";
    m["inputId"] = "i";
    relay_->send_text(m.dump());
    return next_of("input-result");
  };
  EXPECT_EQ(input({{"action", "tap"}, {"x", 640}, {"y", 360}})["ok"], true);
  ASSERT_TRUE(lines_.wait_for(R"(__ORVI_INPUT__{"type":"input","action":"tap","x":720,"y":450,)"));
  EXPECT_EQ(input({{"action", "key"}, {"key", "ArrowLeft"}, {"modifiers", {"Shift"}}})["ok"], true);
  ASSERT_TRUE(lines_.wait_for(R"("key":"ArrowLeft","text":"","modifiers":["shift"]})"));
  // Typed text reaches its input line and nothing else, a failed command included.
  const json failed = input({{"action", "text"}, {"text", "hunter2-secret"}, {"deltaY", "abc"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], R"(deltaY is not a number: "abc")");
  EXPECT_EQ(input({{"action", "text"}, {"text", "hunter2-secret"}})["ok"], true);
  ASSERT_TRUE(lines_.wait_for("hunter2-secret"));
  for (const auto& l : lines_.matching("hunter2-secret")) {
    EXPECT_TRUE(l.text.starts_with("__ORVI_INPUT__")) << l.text;
  }
}

TEST_F(HostBridge, WorkerFollowsTheCaptureRequest) {
  start();
  control();
  relay_->send_text(R"({"type":"stop-control","sessionId":"c1","controllerCount":0})");
  ASSERT_TRUE(lines_.wait_for(kStop));
  const auto deadline = Clock::now() + 5s;
  while ((*agent_)->capture_worker_alive() && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE((*agent_)->capture_worker_alive());
  // A new controller right after: a new worker, a new start.
  control();
  ASSERT_TRUE(lines_.wait_for(kStart, 2));
  const std::size_t stops = count(kStop);
  (*agent_)->close();
  ASSERT_TRUE(lines_.wait_for(kStop, stops + 1));
}

TEST_F(HostBridge, StopEndsAReaderWaitingForTheRestOfAFrame) {
  start();
  control();
  write("__ORVI_FRAME_BYTES__{\"bytes\":100000,\"width\":2,\"height\":2}\nonly a part");
  const auto begun = Clock::now();
  agent_.reset();  // stops and joins the reader, which waits for the rest
  EXPECT_LT(Clock::now() - begun, 5s);
}

TEST(HostBridgePlatforms, OnlyTheMacPlatformReadsTheHostApp) {
  test::ScopedEnv capture_bridge("ORVI_MAC_CAPTURE_BRIDGE", "1");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string line = bridge::permission_line(true, true) + "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  test::FakePlatform platform;  // a Linux desktop
  AgentSettings settings;
  settings.bridge_input_fd = fds[0];
  DesktopAgent agent(test::offline_config(), platform, settings);
  EXPECT_FALSE(agent.bridge_input_thread.joinable());
  EXPECT_FALSE(agent.macos_capture_bridge_enabled());
  int unread = 0;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &unread), 0);
  EXPECT_EQ(unread, static_cast<int>(line.size()));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvi
