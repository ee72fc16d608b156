#pragma once
// The binary frame message: the magic "ORVF1", a 4-byte little-endian header length N (at
// most 65536), N bytes of JSON header, then the JPEG. A device may send its frames so; the
// relay reads only the frame number and the JPEG's place from it and forwards the bytes as
// they are. Controllers that ask for binary frames get a device's JSON frames in this form too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/protocol.h"

namespace orvi::relay {

inline constexpr std::size_t BINARY_FRAME_HEADER_LIMIT = 65536;

struct BinaryFrameParts {
  std::uint64_t frame_id = 0;
  std::string_view jpeg;
};

// The header's frameId and the JPEG, or nothing when the message is not a well-formed binary
// frame.
std::optional<BinaryFrameParts> parse_binary_frame(std::string_view message);

inline std::optional<std::uint64_t> binary_frame_number(std::string_view message) {
  auto parts = parse_binary_frame(message);
  if (!parts) return std::nullopt;
  return parts->frame_id;
}

// A JSON frame as a binary one: every field but "type" and "image" goes into the header, the
// decoded image after it. Nothing when the image is not valid Base64.
std::optional<std::string> binary_frame_from_json(const Json& frame, std::string_view image_base64);

}  // namespace orvi::relay
