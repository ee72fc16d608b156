#pragma once
// The seam to the WebRTC stack. The build picks one implementation: GStreamer's webrtcbin
// (rtc_stack_gst.cpp) when it was found, none (rtc_stack_none.cpp) otherwise. Without a stack
// the agent announces no WebRTC and refuses every request with RTC_UNAVAILABLE_CODE.

#include <functional>
#include <memory>

namespace orvi {

// Whether WebRTC works in this process: built with a stack, the stack initialises, and every
// element a session needs is installed. Decided once, at the first call; when the answer is
// no for a reason a user can mend, that reason is logged then.
bool rtc_available();

// The WebRTC event loop and its thread "agent::rtc". All peer-connection work runs here, one
// task at a time, in the order posted, so the stack's callbacks never race each other.
// Destroying the loop ends it: tasks not yet run are dropped unrun, and the thread is joined.
class RtcLoop {
 public:
  virtual ~RtcLoop() = default;
  // Any thread, also the loop's own (the task then runs after the current one).
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;
};

// A running loop, or null when WebRTC is unavailable.
std::unique_ptr<RtcLoop> make_rtc_loop();

}  // namespace orvi
