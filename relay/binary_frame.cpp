/*
 * Reads and writes the binary frame format. parse_binary_frame checks the magic, the 4-byte
 * length, and that the header is an object with a non-zero frameId. It returns a view of the JPEG
 * inside the message, so the message must outlive the result. binary_frame_from_json goes the
 * other way: it decodes the Base64 image strictly and leaves "type" and "image" out of the header.
 */
#include "relay/binary_frame.h"

#include <openssl/evp.h>

#include <climits>

namespace orvi::relay {
namespace {

constexpr std::string_view MAGIC = "ORVF1";
constexpr std::size_t PREFIX = MAGIC.size() + 4;

// Standard Base64 with its padding; nothing for anything else (whitespace included).
std::optional<std::string> decode_base64(std::string_view text) {
  // The INT_MAX bound is needed because EVP_DecodeBlock takes the length as an int.
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  // Padding only at the end: "x=" or "==".
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative count means bytes outside the alphabet, and any count other than 3 bytes per 4
  // characters is refused too. Example: 8 characters ending in "==" must decode to 6 bytes, of
  // which 4 are kept below.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock writes the padding as zero bytes; they are not part of the data.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace

std::optional<BinaryFrameParts> parse_binary_frame(std::string_view message) {
  if (message.size() < PREFIX || message.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(message.data()) + MAGIC.size();
  // Little-endian: the bytes 0x10, 0x01, 0x00, 0x00 give 0x110 = 272.
  const std::uint64_t header_len =
      static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
      (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
  // The subtraction cannot wrap, because the size was checked against PREFIX above.
  if (header_len == 0 || header_len > BINARY_FRAME_HEADER_LIMIT ||
      header_len > message.size() - PREFIX) {
    return std::nullopt;
  }
  auto header = parse_object(message.substr(PREFIX, header_len));
  if (!header) return std::nullopt;
  auto it = header->find("frameId");
  if (it == header->end()) return std::nullopt;
  const std::uint64_t id = frame_number(*it);
  if (id == 0) return std::nullopt;
  return BinaryFrameParts{id, message.substr(PREFIX + header_len)};
}

std::optional<std::string> binary_frame_from_json(const Json& frame,
                                                  std::string_view image_base64) {
  auto jpeg = decode_base64(image_base64);
  if (!jpeg) return std::nullopt;
  Json header = Json::object();
  for (const auto& [key, value] : frame.items()) {
    if (key != "type" && key != "image") header[key] = value;
  }
  const std::string header_text = to_wire(header);
  // A header over the limit is refused, so the length written below always fits in its 4 bytes.
  if (header_text.size() > BINARY_FRAME_HEADER_LIMIT) return std::nullopt;
  std::string out;
  out.reserve(PREFIX + header_text.size() + jpeg->size());
  out.append(MAGIC);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((header_text.size() >> (8 * i)) & 0xff));
  out.append(header_text).append(*jpeg);
  return out;
}

}  // namespace orvi::relay
