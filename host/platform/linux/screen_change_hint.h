#pragma once
// The Linux stand-in's notice that the screen may be about to change: the host has just posted
// input. The system's capture stream sees a change on a still screen at once and delivers it as
// soon as its frame interval allows; the stand-in grabs on a fixed tick and would find the
// change up to one interval later. The XTEST poster notes every event it posts, and a capture
// stream that listens grabs early (host/platform/linux/capture_stream_x11.cpp).
//
// Any thread. A listener is called on the noting thread, under the registry's lock: it may only
// flag and wake, never subscribe or unsubscribe.

#include <cstdint>
#include <functional>

namespace orvi::host {

void note_screen_may_change();

class ScreenChangeListener {
 public:
  explicit ScreenChangeListener(std::function<void()> on_change);
  ~ScreenChangeListener();
  ScreenChangeListener(const ScreenChangeListener&) = delete;
  ScreenChangeListener& operator=(const ScreenChangeListener&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace orvi::host
