/*
 * Builds the binary frame message: the header fields become compact JSON, preceded by the magic
 * and a 4-byte little-endian length, and followed by the JPEG bytes.
 */
#include "agent/stream/binary_frame.h"

#include <nlohmann/json.hpp>

namespace orvi {

std::optional<std::string> binary_frame_prefix(const BinaryFrameHeader& header) {
  // ordered_json keeps keys in insertion order, so the dumped text always starts with frameId.
  nlohmann::ordered_json h;
  h["frameId"] = header.frame_id;
  h["frameKind"] = "jpeg";
  h["width"] = header.width;
  h["height"] = header.height;
  h["inputWidth"] = header.input_width;
  h["inputHeight"] = header.input_height;
  h["timestamp"] = header.timestamp_ms;
  const std::string text = h.dump();
  if (text.size() > BINARY_FRAME_HEADER_LIMIT) return std::nullopt;
  std::string prefix;
  prefix.reserve(BINARY_FRAME_MAGIC.size() + 4 + text.size());
  prefix.append(BINARY_FRAME_MAGIC);
  // The limit check above keeps the size at or below 65536, so this cast cannot truncate.
  const auto n = static_cast<std::uint32_t>(text.size());
  // Low byte first: a 300-byte header gives the bytes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    prefix.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  prefix.append(text);
  return prefix;
}

std::optional<std::string> build_binary_frame(const BinaryFrameHeader& header,
                                              std::string_view jpeg) {
  auto message = binary_frame_prefix(header);
  if (message) message->append(jpeg);
  return message;
}

}  // namespace orvi
