#include "relay/controller_text.h"

#include <algorithm>
#include <array>

namespace orvi::relay {
namespace {

// What a controller may say to its device; the relay stamps each with the session ID.
constexpr std::array<std::string_view, 5> FORWARDED = {"input", "rtc-request", "rtc-offer",
                                                       "rtc-ice-candidate", "rtc-stopped"};

// The field of an input that asks the device for a frame as soon as the input is carried out.
constexpr std::string_view EARLY_FRAME_FIELD = "earlyFrame";

}  // namespace

ControllerText read_controller_text(std::string_view raw, const std::string& session_id,
                                    bool early_frames) {
  ControllerText out;
  auto message = parse_object(raw);
  if (!message) return out;
  out.type = string_field(*message, "type");
  if (out.type == "frame-ack") {
    out.kind = ControllerText::Kind::frame_ack;
    auto it = message->find("frameId");
    out.frame_id = it == message->end() ? 0 : frame_number(*it);
    return out;
  }
  if (out.type == "ping") {
    out.kind = ControllerText::Kind::ping;
    return out;
  }
  if (std::find(FORWARDED.begin(), FORWARDED.end(), out.type) == FORWARDED.end()) {
    out.kind = ControllerText::Kind::unknown_type;
    return out;
  }
  // Whatever the page wrote, it speaks for its own session only.
  (*message)["sessionId"] = session_id;
  // Devices act on it, so only a controller that asked for the extension gets to use it.
  if (!early_frames) message->erase(EARLY_FRAME_FIELD);
  out.kind = ControllerText::Kind::forward;
  out.message = std::move(*message);
  return out;
}

}  // namespace orvi::relay
