// The agent built without a WebRTC stack.

#include <stdexcept>

#include "agent/rtc/rtc_stack.h"

namespace orvi {

bool rtc_available() {
  return false;
}

std::unique_ptr<RtcLoop> make_rtc_loop() {
  return nullptr;
}

std::shared_ptr<RtcPeer> make_rtc_peer(RtcLoop&, const std::vector<RtcIceServer>&, int, RtcGrab,
                                       RtcPeerEvents) {
  // Without a loop nothing asks for one.
  throw std::logic_error("no WebRTC stack in this build");
}

}  // namespace orvi
