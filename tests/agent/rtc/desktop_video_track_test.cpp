// The WebRTC video track's pacing and frames, on a clock of the test's own.

#include "agent/rtc/desktop_video_track.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdlib>
#include <vector>

namespace orvi {
namespace {

// A 3 × 2 BGRX picture: red, green, blue over white, black, grey, with rows padded by two
// bytes that are no pixel; counts the grabs.
struct Screen {
  std::vector<unsigned char> pixels{0,   0,   255, 0, 0, 255, 0, 0, 255, 0,   0,   0, 99, 99,
                                    255, 255, 255, 0, 0, 0,   0, 0, 128, 128, 128, 0, 99, 99};
  int grabs = 0;
  bool fail = false;
  RtcGrab grab() {
    return [this](bool) {
      if (fail) throw std::runtime_error("no screen");
      ++grabs;
      return RtcGrabbed{pixels.data(), 3, 2, 14};
    };
  }
};

// The luma of a frame's rows; BT.601 limited range: red 82, green 145, blue 41, white 235,
// black 16, grey 126 (a swap of red and blue, or the padding read as pixels, shows).
std::vector<std::vector<int>> luma(const AVFrame& frame) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.data[0] + y * frame.linesize[0];
    rows.emplace_back(row, row + frame.width);
  }
  return rows;
}

MATCHER_P(NearLuma, want, "") {
  for (std::size_t y = 0; y < want.size(); ++y) {
    for (std::size_t x = 0; x < want[y].size(); ++x) {
      if (std::abs(arg[y][x] - want[y][x]) > 2) return false;
    }
  }
  return arg.size() == want.size();
}

TEST(DesktopVideoTrack, FramesAreYuvStampedWithTheirGrabOnTheNinetyKilohertzClock) {
  Screen screen;
  double now = 100.0;
  DesktopVideoTrack track(screen.grab(), 12, false, [&] { return now; });
  std::vector<std::int64_t> stamps;
  for (int i = 0; i < 3; ++i) {
    auto frame = track.take_frame();
    ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    ASSERT_EQ(frame->width, 3);
    ASSERT_EQ(frame->height, 2);
    EXPECT_EQ(frame->time_base.num, 1);
    EXPECT_EQ(frame->time_base.den, 90000);
    stamps.push_back(frame->pts);
    EXPECT_THAT(luma(*frame),
                NearLuma(std::vector<std::vector<int>>{{82, 145, 41}, {235, 16, 126}}));
    now += 1.0 / 12;
  }
  // On schedule: one frame duration apart.
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{0, 7500, 15000}));
  // A grab 20 ms late is stamped 20 ms late; a failed grab costs no stamp; two grabs at the
  // same time still get stamps in order.
  now += 0.02;
  EXPECT_EQ(track.take_frame()->pts, 22500 + 1800);
  screen.fail = true;
  EXPECT_THROW(track.take_frame(), std::runtime_error);
  screen.fail = false;
  EXPECT_EQ(track.take_frame()->pts, 24301);
  EXPECT_EQ(track.frame_index(), 5);
}

TEST(DesktopVideoTrack, FrameDurationPerRate) {
  Screen screen;
  for (auto [fps, ticks] : {std::pair{1, 90000}, {7, 12857}, {12, 7500}, {24, 3750}, {30, 3000}}) {
    EXPECT_EQ(DesktopVideoTrack(screen.grab(), fps, false).frame_duration(), ticks) << fps;
  }
}

TEST(DesktopVideoTrack, PacingWaitsSkipsAfterAStallAndNeverBursts) {
  Screen screen;
  double now = 50.0;
  DesktopVideoTrack track(screen.grab(), 10, false, [&] { return now; });
  EXPECT_DOUBLE_EQ(track.wait_before_next(), 0.0);   // the first frame at once
  EXPECT_NEAR(track.wait_before_next(), 0.1, 1e-9);  // asked again at once: one interval
  now += 0.25;                                       // a little late: at once, no reset
  EXPECT_DOUBLE_EQ(track.wait_before_next(), 0.0);
  EXPECT_NEAR(track.wait_before_next(), 0.05, 1e-9);  // the schedule kept its phase
  now += 3.0;                                         // a stall: restart from now
  EXPECT_DOUBLE_EQ(track.wait_before_next(), 0.0);
  EXPECT_NEAR(track.wait_before_next(), 0.1, 1e-9);  // not a burst of the missed frames
}

// An input asks for the next frame after the settle time: it comes then, and the schedule goes
// on from it; never sooner than half an interval after the frame before, and no change when
// the frame waited for comes sooner anyway.
TEST(DesktopVideoTrack, EarlyFrameMovesTheScheduleUpWithinLimits) {
  Screen screen;
  double now = 50.0;
  DesktopVideoTrack track(screen.grab(), 10, false, [&] { return now; });
  track.take_frame();
  EXPECT_DOUBLE_EQ(track.wait_before_next(), 0.0);
  track.take_frame();
  EXPECT_NEAR(track.wait_before_next(), 0.1, 1e-9);  // the frame at 50.1 waited for
  now = 50.01;
  // 50.025 would be too soon after the frame at 50.0: half an interval after it.
  EXPECT_NEAR(track.ask_early_frame(0.015).value_or(-1), 0.04, 1e-9);
  now = 50.05;
  EXPECT_EQ(track.take_frame()->pts, 4500);
  EXPECT_NEAR(track.wait_before_next(), 0.1, 1e-9);  // on from the early frame: 50.15
  now = 50.09;  // here the settle time decides
  EXPECT_NEAR(track.ask_early_frame(0.015).value_or(-1), 0.015, 1e-9);
  now = 50.105;
  EXPECT_EQ(track.take_frame()->pts, 9450);
  EXPECT_NEAR(track.wait_before_next(), 0.1, 1e-9);  // 50.205
  now = 50.195;
  EXPECT_EQ(track.ask_early_frame(0.015), std::nullopt);  // 50.21 is after 50.205
}

}  // namespace
}  // namespace orvi
