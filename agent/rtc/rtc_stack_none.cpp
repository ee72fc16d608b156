// The agent built without a WebRTC stack.

#include "agent/rtc/rtc_stack.h"

namespace orvi {

bool rtc_available() {
  return false;
}

std::unique_ptr<RtcLoop> make_rtc_loop() {
  return nullptr;
}

}  // namespace orvi
