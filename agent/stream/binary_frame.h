#pragma once
// The binary frame message: "ORVF1", the header length as 4 bytes little-endian, a compact
// JSON header, then the JPEG file byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvi {

inline constexpr std::string_view BINARY_FRAME_MAGIC = "ORVF1";
inline constexpr std::size_t BINARY_FRAME_HEADER_LIMIT = 65536;

struct BinaryFrameHeader {
  std::int64_t frame_id = 0;
  int width = 0;
  int height = 0;
  int input_width = 0;
  int input_height = 0;
  std::int64_t timestamp_ms = 0;
};

// What comes before the JPEG: magic, length and header. std::nullopt when the header would
// exceed BINARY_FRAME_HEADER_LIMIT.
std::optional<std::string> binary_frame_prefix(const BinaryFrameHeader& header);
// The whole message.
std::optional<std::string> build_binary_frame(const BinaryFrameHeader& header,
                                              std::string_view jpeg);

}  // namespace orvi
