// The WebRTC video's own grab, and the switch between relay capture and WebRTC video.

#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/stream/frame_encoder.h"

namespace orvi {

ImageView DesktopAgent::capture_image_for_rtc(FrameEncoder& encoder, OwnedImage& copy,
                                              bool even_sides) {
  // Our own grab, also under the host app: WebRTC frames never come from the capture bridge.
  // A grab context lives for this one grab.
  std::unique_ptr<GrabContext> screen = platform_.open_quartz_capture();
  if (!screen) screen = platform_.open_screen();
  const CaptureArea monitor = primary_area(screen->list_areas());
  const ImageView image = screen->grab(monitor);
  ImageView scaled = encoder.resize_for_wire(image, MAX_SIDE);
  if (scaled.data == image.data) {
    // Not scaled: the pixels belong to the grab context, which goes now.
    copy.width = image.width;
    copy.height = image.height;
    copy.stride = image.width * 4;
    copy.pixels.resize(static_cast<std::size_t>(copy.stride) * image.height);
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(image.data + static_cast<std::size_t>(y) * image.stride, copy.stride,
                  copy.pixels.data() + static_cast<std::size_t>(y) * copy.stride);
    }
    scaled = copy.view();
  }
  if (even_sides) {
    // The last odd row or column goes; the picture is not scaled again for one line.
    scaled.width = std::max(2, scaled.width & ~1);
    scaled.height = std::max(2, scaled.height & ~1);
  }
  publish_geometry(
      {{scaled.width, scaled.height, monitor.width, monitor.height}, {monitor.left, monitor.top}});
  capture_enabled = true;
  return scaled;
}

void DesktopAgent::suppress_relay_capture_for_rtc(const std::string& session_id) {
  rtc_sessions_.mark_capture(session_id);
  if (capture_requested || has_control_sessions()) {
    log_line("stopping websocket relay capture for rtc");
  }
  {
    std::lock_guard lock(sessions_lock_);
    control_sessions_.clear();
  }
  capture_requested = false;
  reset_frame_backpressure();
  stop_macos_capture_bridge();
}

}  // namespace orvi
