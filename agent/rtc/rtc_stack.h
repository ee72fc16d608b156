#pragma once
// The seam to the WebRTC stack. The build picks one implementation: GStreamer's webrtcbin
// (rtc_stack_gst.cpp, rtc_peer_gst.cpp) when it was found, none (rtc_stack_none.cpp)
// otherwise. Without a stack the agent announces no WebRTC and refuses every request with
// RTC_UNAVAILABLE_CODE.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/rtc/rtc_sessions.h"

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
  // As post, `seconds` from now.
  virtual void post_after(double seconds, std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;
};

// A running loop, or null when WebRTC is unavailable.
std::unique_ptr<RtcLoop> make_rtc_loop();

// One ICE server as a controller's configuration names it.
struct RtcIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// What a peer connection tells the engine. Every callback but on_dtls_connected and
// on_control_message runs on the WebRTC loop; those two run on threads of the stack and must
// only decide or hand on, never wait.
struct RtcPeerEvents {
  // A local candidate: its m-line, that m-line's mid and the attribute text ("candidate:...").
  std::function<void(int mline, const std::string& mid, const std::string& candidate)>
      on_local_candidate;
  // A new connection state as the stack names it, with the selected candidate type.
  std::function<void(const std::string& state, const std::string& candidate_type)>
      on_connection_state;
  // DTLS is up: the certificate the remote side showed, PEM; once, before any data flows.
  std::function<void(const std::string& remote_certificate_pem)> on_dtls_connected;
  // A message on the "control" channel (binary messages arrive decoded as UTF-8 bytes).
  std::function<void(std::string text)> on_control_message;
  // Any error the stack reports after set-up (a failing element, a failed promise).
  std::function<void(const std::string& error)> on_error;
};

// One grabbed picture for the video track: 8-bit BGRX rows, `stride` bytes apart, as the
// platform layer grabs them; valid until the next grab.
struct RtcGrabbed {
  const unsigned char* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Frames for the video track; called on the WebRTC loop. Throws when the grab fails.
// `even_sides`: the encoder takes only even widths and heights.
using RtcGrab = std::function<RtcGrabbed(bool even_sides)>;

// A new peer connection on `loop`; throws when the ICE servers cannot be used (the text names
// no server address or credential). `fps`: frames per second of its video track.
std::shared_ptr<RtcPeer> make_rtc_peer(RtcLoop& loop, const std::vector<RtcIceServer>& ice, int fps,
                                       RtcGrab grab, RtcPeerEvents events);

}  // namespace orvi
