#include "relay/binary_frame.h"

#include "relay/protocol.h"

namespace orvi::relay {

std::optional<std::uint64_t> binary_frame_number(std::string_view message) {
  constexpr std::string_view magic = "ORVF1";
  if (message.size() < magic.size() + 4 || message.substr(0, magic.size()) != magic) {
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(message.data()) + magic.size();
  const std::uint64_t header_len =
      static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
      (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
  const std::size_t header_start = magic.size() + 4;
  if (header_len == 0 || header_len > BINARY_FRAME_HEADER_LIMIT ||
      header_len > message.size() - header_start) {
    return std::nullopt;
  }
  auto header = parse_object(message.substr(header_start, header_len));
  if (!header) return std::nullopt;
  auto it = header->find("frameId");
  if (it == header->end()) return std::nullopt;
  std::uint64_t id = frame_number(*it);
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace orvi::relay
