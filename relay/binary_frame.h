#pragma once
// The binary frame message a device may send instead of a JSON "frame": the magic "ORVF1",
// a 4-byte little-endian header length N (at most 65536), N bytes of JSON header, then the
// JPEG. The relay only reads the frame number from the header and forwards the bytes as
// they are.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvi::relay {

inline constexpr std::size_t BINARY_FRAME_HEADER_LIMIT = 65536;

// The header's frameId, or nothing when the message is not a well-formed binary frame.
std::optional<std::uint64_t> binary_frame_number(std::string_view message);

}  // namespace orvi::relay
