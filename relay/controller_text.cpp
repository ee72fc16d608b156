#include "relay/controller_text.h"

#include <algorithm>
#include <array>

namespace orvi::relay {
namespace {

// What a controller may say to its device; the relay stamps each with the session ID.
constexpr std::array<std::string_view, 5> FORWARDED = {"input", "rtc-request", "rtc-offer",
                                                       "rtc-ice-candidate", "rtc-stopped"};

// Extensions of this relay's own that a controller may ask for in hello-controller.
constexpr std::string_view BINARY_FRAMES = "binary-frames";
constexpr std::string_view EARLY_FRAME = "early-frame";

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

ControllerHello read_controller_hello(std::string_view raw) {
  ControllerHello out;
  auto hello = parse_object(raw);
  if (!hello || string_field(*hello, "type") != CONTROLLER_HELLO) return out;
  out.kind = ControllerHello::Kind::incomplete;
  out.device_id = normalize_device_id(string_field(*hello, "deviceId"));
  out.code = string_field(*hello, "verificationCode");
  if (out.device_id.empty() || out.code.empty() || out.code.size() > 64) return out;
  out.kind = ControllerHello::Kind::hello;
  if (auto it = hello->find("extensions"); it != hello->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) continue;
      const auto& name = e.get_ref<const std::string&>();
      if (name == BINARY_FRAMES && !out.binary_frames) {
        out.binary_frames = true;
        out.extensions.push_back(name);
      } else if (name == EARLY_FRAME && !out.early_frames) {
        out.early_frames = true;
        out.extensions.push_back(name);
      }
    }
  }
  out.asked_extensions = hello->contains("extensions");
  return out;
}

}  // namespace orvi::relay
