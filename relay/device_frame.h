#pragma once
// One frame of a device on its way to that device's controllers: made once, shared by all.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "relay/protocol.h"
#include "relay/transport.h"

namespace orvi::relay {

struct DeviceFrame {
  std::uint64_t id = 0;
  // The message as the device sent it, JSON or binary.
  SharedText message;
  bool binary = false;
  // A JSON frame as a binary message, for controllers that asked for binary frames; null when
  // none of them is connected or the picture is not valid Base64.
  SharedText binary_message;
  // Equal for equal pictures: an unchanged screen encodes to the same JPEG bytes.
  std::uint64_t picture_digest = 0;
  FrameClock::time_point received;
};

using SharedFrame = std::shared_ptr<const DeviceFrame>;

// The digest of a picture, from its JPEG bytes or their Base64 text (a device sends one form
// or the other, so the two never meet).
inline std::uint64_t picture_digest(std::string_view picture) {
  return std::hash<std::string_view>{}(picture);
}

}  // namespace orvi::relay
