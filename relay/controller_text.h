#pragma once
// What a controller's text messages mean to its session, apart from the session: its login and,
// once admitted, everything else it says.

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

// A controller's hello-controller, read apart from the device it names. Extensions this relay
// knows are granted once each, in the order asked; others are ignored.
struct ControllerHello {
  enum class Kind { not_hello, incomplete, hello };
  Kind kind = Kind::not_hello;
  // hello: the device ID as XXXX-XXXX and a code of 1 to 64 bytes.
  std::string device_id;
  std::string code;
  bool binary_frames = false;
  bool early_frames = false;
  // Whether it named any extensions at all (only then is the grant answered), and the grant.
  bool asked_extensions = false;
  Json extensions = Json::array();
};
ControllerHello read_controller_hello(std::string_view raw);

}  // namespace orvi::relay
