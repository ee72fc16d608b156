// The relay capture worker: grabs the first monitor, hands each image to the frame sender and
// paces itself (10 frames a second, 20 while dragging, none while acknowledgements lag; an
// early frame after an input that asked for one, stream/frame_schedule.h).

#include <algorithm>
#include <chrono>

#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/platform/thread_name.h"
#include "agent/stream/frame_encoder.h"
#include "common/latency_trace.h"

namespace orvi {

void DesktopAgent::start_capture() {
  if (rtc_capture_active()) {
    capture_requested = false;
    stop_macos_capture_bridge();
    return;
  }
  capture_requested = true;
  if (!screen_permission_available()) {
    capture_enabled = false;
    send_status();
    log_line("screen capture permission is not granted");
    return;
  }
  capture_enabled = true;
  // Under the host app the capture slot is taken by the worker that asks the host to capture.
  if (macos_capture_bridge_enabled()) {
    capture_worker_.start([this] { capture_bridge_loop(); });
  } else {
    capture_worker_.start([this] { capture_loop(); });
  }
}

void DesktopAgent::enter_fast_frame_mode() {
  const double until = now() + timings_.drag_fast_mode_s;
  double current = fast_frame_until.load();
  while (current < until && !fast_frame_until.compare_exchange_weak(current, until)) {
  }
}

bool DesktopAgent::capture_wanted() const {
  return running && connected && capture_requested && !rtc_capture_active();
}

void DesktopAgent::capture_loop() {
  set_thread_name("agent::capture");
  for (;;) {
    bool opened = false;
    try {
      opened = capture_frames();
    } catch (const std::exception& e) {
      error_line(std::string("[agent] capture worker failed: ") + e.what());
    }
    // start_capture sets the request before it looks for a live worker, so a request that came
    // while this worker was on its way out is seen here and taken up.
    if (!capture_worker_.keep_running([&] { return opened && capture_wanted(); })) return;
  }
}

bool DesktopAgent::capture_frames() {
  // The grab method is chosen, and the generic facility's context opened, once per worker;
  // again only when a request came while the worker was ending.
  std::unique_ptr<GrabContext> screen = platform_.open_quartz_capture();
  if (!screen) {
    try {
      screen = platform_.open_screen();
    } catch (const std::exception& e) {
      error_line(std::string("[agent] cannot open the screen for capture: ") + e.what());
      return false;
    }
  }
  FrameEncoder encoder;
  bool reported = false;
  double last_report = 0.0;

  while (capture_wanted()) {
    if (should_pause_for_frame_backpressure()) {
      pause_for_frame_backpressure();
      continue;
    }
    const double start = now();
    const bool fast_frame = start < fast_frame_until.load();
    note_grab(start, fast_frame);
    try {
      const CaptureArea monitor = primary_area(screen->list_areas());
      const std::int64_t traced_grab_us = latency_trace::enabled() ? latency_trace::now_us() : 0;
      const ImageView image = screen->grab(monitor);
      send_frame(encoder, image, monitor, fast_frame, traced_grab_us);
    } catch (const std::exception& e) {
      capture_enabled = false;
      const double t = now();
      if (!reported || t - last_report > timings_.capture_error_spacing_s) {
        log_line(std::string("capture failed: ") + e.what());
        send_status();
        reported = true;
        last_report = t;
      }
    }
    pause_until_next_grab();
  }
  return true;
}

void DesktopAgent::note_grab(double at, bool fast) {
  std::lock_guard lock(state_lock_);
  frame_schedule_.grabbed(at, fast);
}

void DesktopAgent::ask_early_frame() {
  {
    std::lock_guard lock(state_lock_);
    frame_schedule_.ask_early_frame(now());
  }
  state_changed_.notify_all();
}

void DesktopAgent::pause_until_next_grab() {
  std::unique_lock lock(state_lock_);
  for (;;) {
    // Always a short pause, so that a slow grab never turns into a busy loop.
    const double wait = std::max(0.001, frame_schedule_.next_grab() - now());
    const auto asks = frame_schedule_.asks();
    const bool woken = state_changed_.wait_for(lock, std::chrono::duration<double>(wait), [&] {
      return !running || frame_schedule_.asks() != asks;
    });
    // Due, or stopping; an early frame asked for meanwhile may be due sooner.
    if (!woken || !running) return;
  }
}

}  // namespace orvi
