#pragma once
// What an admitted controller's text messages mean to its session, apart from the session.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/protocol.h"

namespace orvi::relay {

// An admitted controller's text message as its session acts on it: a frame-ack, a ping, a
// message for its device, or a reason to answer with an error.
struct ControllerText {
  enum class Kind { malformed, frame_ack, ping, unknown_type, forward };
  Kind kind = Kind::malformed;
  std::string type;
  // frame_ack: the frame number it acknowledges (0 when unreadable).
  std::uint64_t frame_id = 0;
  // forward: the message for the device, stamped with `session_id`, without "earlyFrame"
  // unless the controller asked for that extension.
  Json message;
};
ControllerText read_controller_text(std::string_view raw, const std::string& session_id,
                                    bool early_frames);

}  // namespace orvi::relay
