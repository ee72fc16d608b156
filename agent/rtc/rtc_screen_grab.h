#pragma once
// The WebRTC video's own grab of the primary monitor, scaled for the wire. One per session,
// used on the WebRTC loop only: the screen connection, its shared memory and the scaled
// picture are kept from frame to frame, so a frame costs the grab and the scaling, not a new
// connection and fresh pages.

#include <memory>

#include "agent/platform/platform.h"

namespace orvi {

class FrameEncoder;

class RtcScreenGrab {
 public:
  explicit RtcScreenGrab(const Platform& platform);
  ~RtcScreenGrab();
  RtcScreenGrab(const RtcScreenGrab&) = delete;
  RtcScreenGrab& operator=(const RtcScreenGrab&) = delete;

  struct Grabbed {
    ImageView image;  // valid until the next grab
    CaptureArea monitor;
  };
  // `even_sides`: the last odd row or column is left out. Throws std::runtime_error when the
  // grab fails; the next call opens the screen anew.
  Grabbed grab(bool even_sides);

 private:
  const Platform& platform_;
  std::unique_ptr<GrabContext> screen_;
  std::unique_ptr<FrameEncoder> encoder_;
};

}  // namespace orvi
