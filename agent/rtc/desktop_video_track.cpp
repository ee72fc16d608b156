#include "agent/rtc/desktop_video_track.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace orvi {

void AVFrameFree::operator()(AVFrame* frame) const {
  av_frame_free(&frame);
}

double rtc_monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

DesktopVideoTrack::DesktopVideoTrack(RtcGrab grab, int fps, bool even_sides, Clock clock)
    : grab_(std::move(grab)),
      even_sides_(even_sides),
      clock_(std::move(clock)),
      frame_interval_(1.0 / fps),
      frame_duration_(std::max<std::int64_t>(1, RTC_CLOCK_RATE / fps)),
      next_frame_at_(clock_()) {}

double DesktopVideoTrack::wait_before_next() {
  const double now = clock_();
  double wait = 0.0;
  if (next_frame_at_ > now) {
    wait = next_frame_at_ - now;
  } else if (now - next_frame_at_ > 2 * frame_interval_) {
    next_frame_at_ = now;
  }
  next_frame_at_ += frame_interval_;
  return wait;
}

std::optional<double> DesktopVideoTrack::ask_early_frame(double settle_s) {
  const double now = clock_();
  const double waited_for = next_frame_at_ - frame_interval_;
  double due = now + settle_s;
  if (frame_index_ > 0) due = std::max(due, last_frame_at_ + frame_interval_ / 2);
  if (due >= waited_for) return std::nullopt;
  next_frame_at_ = due + frame_interval_;
  return due - now;
}

AVFramePtr DesktopVideoTrack::take_frame() {
  const double at = clock_();
  const RtcGrabbed image = grab_(even_sides_);
  if (!image.data || image.width <= 0 || image.height <= 0) {
    throw std::runtime_error("the screen grab gave no picture");
  }
  AVFramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = image.width;
  frame->height = image.height;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_SMPTE170M;
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  // Straight to the encoders' own format: converting the grab once here costs a fraction of
  // going through packed RGB and converting that again in the pipeline.
  libyuv::ARGBToI420(image.data, image.stride, frame->data[0], frame->linesize[0], frame->data[1],
                     frame->linesize[1], frame->data[2], frame->linesize[2], image.width,
                     image.height);
  if (frame_index_ == 0) first_frame_at_ = at;
  last_frame_at_ = at;
  last_pts_ =
      std::max<std::int64_t>(last_pts_ + 1, std::llround((at - first_frame_at_) * RTC_CLOCK_RATE));
  frame->pts = last_pts_;
  frame->time_base = {1, RTC_CLOCK_RATE};
  ++frame_index_;
  return frame;
}

}  // namespace orvi
