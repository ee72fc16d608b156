#pragma once
// The video track of a WebRTC session: paces the frames, grabs each one and hands it over as
// an FFmpeg yuv420p frame (BT.601, limited range: what VP8 decoders assume) stamped on the
// 90 kHz RTP clock with the time of its grab.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
  // After an input whose effect the controller should see at once: moves the frame waited
  // for up to `settle_s` from now (the application's time to repaint) and the schedule on
  // from there. Never sooner than half an interval after the frame before, so that a stream
  // of inputs at most doubles the rate. The new wait, or none when the frame waited for comes
  // sooner anyway.
  std::optional<double> ask_early_frame(double settle_s);
  // The frame half: grabs, converts to yuv420p and stamps it with the time of the grab since
  // the first frame on 1/90000 (frame_index × frame_duration for frames on schedule). The
  // receiver shows a frame by its stamp: one stamped by its index would be held back when it
  // was taken early, and seen as late, and the receiver's delay raised, when it was late.
  // Throws when the grab fails (the frame index then stays).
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
  double next_frame_at_;  // the frame after the one waited for
  double first_frame_at_ = 0.0;
  double last_frame_at_ = 0.0;
  std::int64_t last_pts_ = -1;
};

}  // namespace orvi
