#pragma once
// The video track of a WebRTC session: paces the frames, grabs each one and hands it over as
// an FFmpeg yuv420p frame (BT.601, limited range: what VP8 decoders assume) stamped on the
// 90 kHz RTP clock.

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/rtc/rtc_stack.h"

struct AVFrame;

namespace orvi {

inline constexpr int RTC_CLOCK_RATE = 90000;

struct AVFrameFree {
  void operator()(AVFrame* frame) const;
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameFree>;

// Monotonic seconds.
double rtc_monotonic_seconds();

class DesktopVideoTrack {
 public:
  using Clock = std::function<double()>;
  DesktopVideoTrack(RtcGrab grab, int fps, bool even_sides, Clock clock = rtc_monotonic_seconds);

  // The pacing half of a frame: how long to wait before the next frame may be taken, with the
  // schedule moved on by one interval. After a stall of more than two intervals the schedule
  // restarts from now, so missed frames are skipped, not made up.
  double wait_before_next();
  // The frame half: grabs, converts to yuv420p and stamps frame_index × frame_duration on
  // 1/90000. Throws when the grab fails (the frame index then stays).
  AVFramePtr take_frame();

  std::int64_t frame_duration() const { return frame_duration_; }
  std::int64_t frame_index() const { return frame_index_; }

 private:
  const RtcGrab grab_;
  const bool even_sides_;
  const Clock clock_;
  const double frame_interval_;
  const std::int64_t frame_duration_;
  std::int64_t frame_index_ = 0;
  double next_frame_at_;
};

}  // namespace orvi
