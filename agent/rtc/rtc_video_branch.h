#pragma once
// The video half of a WebRTC session's pipeline: appsrc → videoconvert → encoder → payloader
// → RTP caps, with the encoder settings the controllers' browsers decode in real time, and
// the way a track's frame goes into it without a copy. The peer connection links the branch
// to webrtcbin; the CPU bench (bench/rtc) times the same branch stage by stage.

#include <gst/gst.h>

#include <cstdint>

#include "agent/rtc/desktop_video_track.h"
#include "agent/rtc/rtc_sdp.h"

namespace orvi {

struct RtcVideoBranch {
  GstElement* appsrc = nullptr;
  GstElement* convert = nullptr;
  GstElement* encoder = nullptr;
  GstElement* payloader = nullptr;
  GstElement* last = nullptr;  // the RTP caps filter, whose src pad feeds the sender
};

// Chromium's RTP header extension by which a sender sets the receiver's playout delay.
inline constexpr char RTC_PLAYOUT_DELAY_URI[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Adds the branch's elements to `bin` and links them. With `playout_delay_id` (the offer's id
// for RTC_PLAYOUT_DELAY_URI, 0 for none) every packet asks the receiver for no playout delay,
// and the RTP caps carry the extension for the answer. Throws std::runtime_error naming a
// missing element, or when the elements do not link.
RtcVideoBranch add_rtc_video_branch(GstElement* bin, const RtcVideoCodec& codec, int fps,
                                    int playout_delay_id = 0);

// Feeds one branch's appsrc: sets its caps when the frames' size or format changes, and hands
// each frame's pixels over in place (the buffer frees the frame when the pipeline is done).
class RtcFrameFeeder {
 public:
  RtcFrameFeeder(GstElement* appsrc, int fps, std::int64_t frame_duration);
  void push(AVFramePtr frame);

 private:
  GstElement* appsrc_;
  const int fps_;
  const std::int64_t frame_duration_;
  int width_ = 0;
  int height_ = 0;
  int format_ = -1;
};

}  // namespace orvi
