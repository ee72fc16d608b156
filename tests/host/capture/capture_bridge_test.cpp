// The capture switch: the agent's capture lines, stream starts the test completes in any order,
// failures and system stops, over the delegate's real queues and a real pipe.

#include <sstream>

#include "tests/host/capture/capture_fixture.h"

namespace orvi::host::test {
namespace {

// One scenario of the capture switch, filled positionally by the cases below in the order name,
// events, state, streams, status, frames, then the three setup fields, so reordering these members
// silently shifts every case's expectations.
struct SwitchCase {
  std::string name;
  // start | stop | line:JSON | ok N | fail N | sysstop N (stream N is the N-th one made)
  std::vector<std::string> events;
  // Compared with state_name of the fixture's state, for example "Running", "Idle" or "Starting".
  std::string state;
  // Per stream made: "running", "stopped" or "never started".
  std::vector<std::string> streams;
  // Expected text of the host's status label once all events have settled; cases that never fail
  // leave this default.
  std::string status = "未启动";
  // Frames at the pipe after one sample from every stream that started.
  std::size_t frames = 0;
  // These three fields are applied to the permissions and the fake service before make_capturing,
  // so they shape the very first start.
  bool screen_permission = true;
  FakeCaptureService::Displays displays = FakeCaptureService::Displays::some;
  bool fail_add_output = false;
};

// Lets gtest print a failing parameter by its name instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const SwitchCase& c) {
  return out << c.name;
}

class CaptureSwitch : public CaptureTest, public ::testing::WithParamInterface<SwitchCase> {};

// Each event is followed by settle, so a completion or stop lands only after the previous event's
// queued work has run; the reverse-order cases depend on that.
TEST_P(CaptureSwitch, EndsInTheRightStateWithTheRightStreamsAndFrames) {
  const SwitchCase& c = GetParam();
  permissions_.set_screen(c.screen_permission);
  service_->displays_mode = c.displays;
  service_->fail_add_output = c.fail_add_output;
  auto& host = make_capturing();
  attach_reader();
  for (const std::string& event : c.events) {
    std::istringstream words(event);
    std::string verb;
    std::size_t n = 0;
    // For "start" and "stop" no number follows and n stays 0; for "line:" events the word read
    // into verb is cut at the first space, so the JSON is taken from the whole event instead.
    words >> verb >> n;
    if (verb == "start" || verb == "stop") {
      capture_line(R"({"action":")" + verb + R"("})");
    } else if (verb.starts_with("line:")) {
      capture_line(event.substr(5));
    } else if (verb == "ok") {
      service_->stream(n)->complete_start();
    } else if (verb == "fail") {
      service_->stream(n)->complete_start("cannot start");
    } else if (verb == "sysstop") {
      service_->stream(n)->system_stop();
    } else {
      FAIL() << "unknown event " << event;
    }
    settle();
  }

  EXPECT_EQ(state_name(static_cast<int>(state())), c.state);
  std::vector<std::string> streams;
  // A running stream wins; otherwise any stop call counts as stopped, so a stream stopped while
  // still starting ends as "stopped", not "never started".
  for (const auto& stream : service_->streams()) {
    streams.push_back(stream->running()     ? "running"
                      : stream->stops() > 0 ? "stopped"
                                            : "never started");
  }
  EXPECT_EQ(streams, c.streams);
  EXPECT_EQ(host.statusLabel.text(), c.status);

  // Samples are delivered only after the state checks, so they cannot change the state being
  // checked; a started but since stopped stream also delivers, and frames counts only what reaches
  // the pipe, e.g. one frame in StartStopStartCompletingInOrder although two streams started.
  for (const auto& stream : service_->streams()) {
    if (!stream->started()) continue;  // a stream delivers nothing before it has started
    stream->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
    settle();
  }
  EXPECT_EQ(frames_arrived(), c.frames);
  // A malformed or partial frame on the pipe would leave the reader broken even if the frame count
  // matched.
  EXPECT_FALSE(reader_->broken());
}

using D = FakeCaptureService::Displays;

// The lambda names each instance after its case, so case names must stay valid gtest names
// (letters, digits, underscores). MalformedLinesAreIgnored covers a wrong-case action, a
// non-string action, no action, an array, a bare word, a truncated object, an invalid UTF-8 byte
// and 100 nested brackets, none of which may make a stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSwitch,
    ::testing::Values(
        SwitchCase{
            "StartThenStreamStarted", {"start", "ok 1"}, "Running", {"running"}, "未启动", 1},
        SwitchCase{"StartWhileStarting", {"start", "start"}, "Starting", {"never started"}},
        SwitchCase{"StartTwiceMakesOneStream",
                   {"start", "ok 1", "start"},
                   "Running",
                   {"running"},
                   "未启动",
                   1},
        SwitchCase{"StopWithNothingRunning", {"stop"}, "Idle", {}},
        SwitchCase{"StopWhileStartingStopsTheStreamWhenItStarts",
                   {"start", "stop", "ok 1"},
                   "Idle",
                   {"stopped"}},
        SwitchCase{"StopWhenRunning", {"start", "ok 1", "stop"}, "Idle", {"stopped"}},
        SwitchCase{"FailedStart", {"start", "fail 1"}, "Idle", {"never started"}, "屏幕流启动失败"},
        SwitchCase{"NoScreenRecordingPermission", {"start"}, "Idle", {}, "未启动", 0, false},
        SwitchCase{"NoDisplay", {"start"}, "Idle", {}, "屏幕流启动失败", 0, true, D::none},
        SwitchCase{
            "NoShareableContent", {"start"}, "Idle", {}, "屏幕流启动失败", 0, true, D::error},
        SwitchCase{"OutputCannotBeAdded",
                   {"start"},
                   "Idle",
                   {"never started"},
                   "屏幕流启动失败",
                   0,
                   true,
                   D::some,
                   true},
        SwitchCase{
            "SystemStopsTheRunningStream", {"start", "ok 1", "sysstop 1"}, "Idle", {"stopped"}},
        SwitchCase{"StartStopStartCompletingInOrder",
                   {"start", "stop", "start", "ok 1", "ok 2"},
                   "Running",
                   {"stopped", "running"},
                   "未启动",
                   1},
        SwitchCase{"StartStopStartCompletingInReverse",
                   {"start", "stop", "start", "ok 2", "ok 1"},
                   "Running",
                   {"stopped", "running"},
                   "未启动",
                   1},
        SwitchCase{"StaleFailureLeavesTheNewerStreamOn",
                   {"start", "stop", "start", "ok 2", "fail 1"},
                   "Running",
                   {"never started", "running"},
                   "未启动",
                   1},
        SwitchCase{"SystemStopOfAReplacedStreamLeavesTheNewerOneOn",
                   {"start", "ok 1", "stop", "start", "ok 2", "sysstop 1"},
                   "Running",
                   {"stopped", "running"},
                   "未启动",
                   1},
        SwitchCase{"RestartAfterAFailure",
                   {"start", "fail 1", "start", "ok 2"},
                   "Running",
                   {"never started", "running"},
                   "屏幕流启动失败",
                   1},
        SwitchCase{"MalformedLinesAreIgnored",
                   {"line:{\"action\":\"START\"}", "line:{\"action\":1}", "line:{}",
                    "line:[\"start\"]", "line:start", "line:{\"action\":\"start\"",
                    "line:{\"action\":\"st\xff\"}", "line:" + std::string(100, '[') + "]"},
                   "Idle",
                   {}},
        SwitchCase{"MalformedStopKeepsCaptureRunning",
                   {"start", "ok 1", "line:{\"action\":\"Stop\"}", "line:{\"stop\":true}",
                    "line:{\"action\":null}"},
                   "Running",
                   {"running"},
                   "未启动",
                   1},
        SwitchCase{"OtherKeysDoNotMatter",
                   {"line:{\"action\":\"start\",\"x\":[1,2]}", "ok 1"},
                   "Running",
                   {"running"},
                   "未启动",
                   1}),
    [](const auto& info) { return info.param.name; });

// Of two displays the stream is built for ID 7, the one listed second; its 1512x982 is scaled to
// width 1280, so the height is 982 * 1280 / 1512, about 831.3, expected as 831, while the output
// still gets the display's own 1512x982.
TEST_F(CaptureTest, TheStreamIsBuiltForTheMainDisplayAtTheFixedRateAndDepth) {
  service_->displays = {{3, 2560, 1440}, {7, 1512, 982}};
  make_capturing();
  capture_line(R"({"action":"start"})");
  settle();
  ASSERT_EQ(service_->streams().size(), 1u);
  const auto stream = service_->stream(1);
  EXPECT_EQ(stream->display.displayID, 7u);
  EXPECT_EQ(stream->configuration.width, 1280);
  EXPECT_EQ(stream->configuration.height, 831);
  EXPECT_EQ(stream->configuration.minimumFrameIntervalTimescale, 10);
  EXPECT_EQ(stream->configuration.queueDepth, 2);
  auto* output = dynamic_cast<CaptureStreamOutput*>(stream->output.get());
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->inputWidth, 1512);
  EXPECT_EQ(output->inputHeight, 982);
}

// A reported width of 0 becomes 1 both in the configuration and in the output's input width; the
// height of 900 is expected unchanged.
TEST_F(CaptureTest, ADisplayReportingNoSizeCountsAsOnePixel) {
  service_->displays = {{7, 0, 900}};
  make_capturing();
  capture_line(R"({"action":"start"})");
  settle();
  ASSERT_EQ(service_->streams().size(), 1u);
  const auto stream = service_->stream(1);
  EXPECT_EQ(stream->configuration.width, 1);
  EXPECT_EQ(stream->configuration.height, 900);
  auto* output = dynamic_cast<CaptureStreamOutput*>(stream->output.get());
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->inputWidth, 1);
}

// Each start makes a new stream, so n counts up with the callers and the k-th caller's stream is
// stream k; a caller that left capture running would make the next ASSERT on running state
// meaningless rather than fail here.
TEST_F(CaptureTest, EveryStopCallerOfTheShellTurnsCaptureOff) {
  auto& host = make_capturing();
  const std::vector<std::pair<std::string, std::function<void()>>> callers{
      {"stop button", [&] { host.stopClicked(); }},
      {"restart", [&] { host.restartAgent(); }},
      {"quit", [&] { host.applicationWillTerminate(); }},
  };
  std::size_t n = 0;
  // The caller's name is streamed into every assertion so a failure says which stop path broke.
  for (const auto& [name, stop] : callers) {
    capture_line(R"({"action":"start"})");
    settle();
    service_->stream(++n)->complete_start();
    settle();
    ASSERT_EQ(state(), State::running) << name;
    stop();
    settle();
    EXPECT_EQ(state(), State::idle) << name;
    EXPECT_FALSE(service_->stream(n)->running()) << name;
  }
}

// Here the capture line goes through a real agent run: the say: input makes the agent write the
// capture marker line, and quit ends the agent.
TEST_F(CaptureTest, TheEndOfTheAgentTurnsCaptureOff) {
  auto& host = make_capturing();
  host.startClicked();
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  host.writeAgentInput("say:__ORVI_CAPTURE__{\"action\":\"start\"}\n");
  ASSERT_TRUE(eventually([&] { return service_->streams().size() == 1; }));
  service_->stream(1)->complete_start();
  settle();
  ASSERT_EQ(state(), State::running);
  host.writeAgentInput("quit\n");
  // The status change shows the agent's end was seen; settle then lets the capture switch act on
  // it before the state is checked.
  ASSERT_TRUE(status_becomes("服务已停止"));
  settle();
  EXPECT_EQ(state(), State::idle);
  EXPECT_FALSE(service_->stream(1)->running());
}

}  // namespace
}  // namespace orvi::host::test
