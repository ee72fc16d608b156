// The WebRTC video track's pacing and frames, on a clock of the test's own.

#include "agent/rtc/desktop_video_track.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <vector>

namespace orvi {
namespace {

// A 3 × 2 BGRX picture whose pixels are all different; counts the grabs.
struct Screen {
  std::vector<unsigned char> pixels{
      1,  2,  3,  0, 4,  5,  6,  0, 7,  8,  9,  0, 99, 99,  // two bytes of padding per row
      10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0, 99, 99};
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

TEST(DesktopVideoTrack, FramesAreRgbStampedOnTheNinetyKilohertzClock) {
  Screen screen;
  double now = 100.0;
  DesktopVideoTrack track(screen.grab(), 12, false, [&] { return now; });
  std::vector<std::int64_t> stamps;
  for (int i = 0; i < 3; ++i) {
    now += 5.0;  // however much time passes, the stamps advance by one frame each
    auto frame = track.take_frame();
    ASSERT_EQ(frame->format, AV_PIX_FMT_RGB24);
    ASSERT_EQ(frame->width, 3);
    ASSERT_EQ(frame->height, 2);
    EXPECT_EQ(frame->time_base.num, 1);
    EXPECT_EQ(frame->time_base.den, 90000);
    stamps.push_back(frame->pts);
    const std::uint8_t* row1 = frame->data[0] + frame->linesize[0];
    EXPECT_EQ(std::vector<int>(frame->data[0], frame->data[0] + 9),
              (std::vector<int>{3, 2, 1, 6, 5, 4, 9, 8, 7}));
    EXPECT_EQ(std::vector<int>(row1, row1 + 9),
              (std::vector<int>{12, 11, 10, 15, 14, 13, 18, 17, 16}));
  }
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{0, 7500, 15000}));
  // A failed grab is the stack's to see, and costs no time stamp.
  screen.fail = true;
  EXPECT_THROW(track.take_frame(), std::runtime_error);
  screen.fail = false;
  EXPECT_EQ(track.take_frame()->pts, 22500);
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

}  // namespace
}  // namespace orvi
