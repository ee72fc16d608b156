// The WebRTC video's own grab, and the switch between relay capture and WebRTC video.

#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/rtc/rtc_screen_grab.h"

namespace orvi {

ImageView DesktopAgent::capture_image_for_rtc(RtcScreenGrab& screen, bool even_sides) {
  const auto [image, monitor] = screen.grab(even_sides);
  publish_geometry(
      {{image.width, image.height, monitor.width, monitor.height}, {monitor.left, monitor.top}});
  capture_enabled = true;
  return image;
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
