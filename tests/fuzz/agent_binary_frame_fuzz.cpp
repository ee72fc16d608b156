// Fuzz target for the binary frame the agent sends: built from any header values and JPEG
// bytes, it reads back to the same values, and the relay reads the same frame number and the
// same JPEG from it (a frame number of 0 is one the relay does not take).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/stream/binary_frame.h"
#include "relay/binary_frame.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

using orvi::fuzz::fail;

// Reads a T from the front of the input and consumes up to sizeof(T) bytes. When fewer remain,
// only the leading bytes of the value are filled and the rest stay zero, and size drops to 0, so
// every later field reads as 0.
template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

// Whatever input is left after the six header fields becomes the JPEG, which may be empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvi::BinaryFrameHeader header;
  header.frame_id = take<std::int64_t>(data, size);
  header.width = take<int>(data, size);
  header.height = take<int>(data, size);
  header.input_width = take<int>(data, size);
  header.input_height = take<int>(data, size);
  header.timestamp_ms = take<std::int64_t>(data, size);
  const std::string_view jpeg(reinterpret_cast<const char*>(data), size);

  const auto message = orvi::build_binary_frame(header, jpeg);
  if (!message) fail("a header of numbers always fits");
  const std::string_view m(*message);
  if (!m.starts_with(orvi::BINARY_FRAME_MAGIC)) fail("the magic first");
  // The magic is followed by a four-byte length of the JSON header.
  const std::size_t prefix = orvi::BINARY_FRAME_MAGIC.size() + 4;
  if (m.size() < prefix) fail("a whole prefix");
  std::uint32_t n = 0;
  // The length is little-endian, so bytes are folded from the last to the first: bytes 10 00 00 00
  // give n = 16.
  for (int i = 3; i >= 0; --i) {
    n = (n << 8) | static_cast<unsigned char>(m[orvi::BINARY_FRAME_MAGIC.size() + i]);
  }
  if (n == 0 || n > orvi::BINARY_FRAME_HEADER_LIMIT || prefix + n > m.size()) fail("its length");
  // Exceptions are off, so text that does not parse gives a discarded value, which is not an
  // object and fails below.
  const auto h = nlohmann::json::parse(m.substr(prefix, n), nullptr, false);
  if (!h.is_object()) fail("a JSON header");
  // A missing key reads as the fallback given to value().
  if (h.value("frameId", std::int64_t{-1}) != header.frame_id ||
      h.value("width", -1) != header.width || h.value("height", -1) != header.height ||
      h.value("inputWidth", -1) != header.input_width ||
      h.value("inputHeight", -1) != header.input_height ||
      h.value("timestamp", std::int64_t{-1}) != header.timestamp_ms ||
      h.value("frameKind", "") != "jpeg") {
    fail("the header's values read back");
  }
  // Every byte after the JSON header must be the input JPEG, unchanged.
  if (m.substr(prefix + n) != jpeg) fail("the JPEG after the header");

  const auto parts = orvi::relay::parse_binary_frame(m);
  // Frame numbers of 0 or below must be refused by the relay, and positive ones accepted.
  if (header.frame_id > 0) {
    if (!parts) fail("the relay reads a frame with a number");
    if (parts->frame_id != static_cast<std::uint64_t>(header.frame_id)) fail("the same number");
    if (parts->jpeg != jpeg) fail("the relay's JPEG is ours");
  } else if (parts) {
    fail("the relay takes no frame number below 1");
  }
  return 0;
}
