#include "agent/rtc/rtc_screen_grab.h"

#include <algorithm>

#include "agent/stream/frame_encoder.h"

namespace orvi {

RtcScreenGrab::RtcScreenGrab(const Platform& platform)
    : platform_(platform), encoder_(std::make_unique<FrameEncoder>()) {}

RtcScreenGrab::~RtcScreenGrab() = default;

RtcScreenGrab::Grabbed RtcScreenGrab::grab(bool even_sides) {
  // Our own grab, also under the host app: WebRTC frames never come from the capture bridge.
  if (!screen_) screen_ = platform_.open_quartz_capture();
  if (!screen_) screen_ = platform_.open_screen();
  try {
    const CaptureArea monitor = primary_area(screen_->list_areas());
    ImageView image = encoder_->resize_for_wire(screen_->grab(monitor), MAX_SIDE);
    if (even_sides) {
      // The last odd row or column goes; the picture is not scaled again for one line.
      image.width = std::max(2, image.width & ~1);
      image.height = std::max(2, image.height & ~1);
    }
    return {image, monitor};
  } catch (...) {
    screen_.reset();
    throw;
  }
}

}  // namespace orvi
