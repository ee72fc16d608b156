// Fuzz target for binary frames: any bytes a device sends as one, and any JSON frame turned
// into one for a controller. A frame the relay takes has a number and a JPEG that is the
// message's tail; one it makes reads back to the JSON frame's number and decoded picture.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/binary_frame.h"
#include "relay/protocol.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

using orvi::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvi::relay::Json;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  if (const auto parts = orvi::relay::parse_binary_frame(message)) {
    if (parts->frame_id == 0) fail("a frame has a number");
    if (parts->jpeg.data() + parts->jpeg.size() != message.data() + message.size()) {
      fail("the JPEG is the message's tail");
    }
  }

  const auto frame = orvi::relay::parse_object(message);
  if (!frame) return 0;
  const std::string image = orvi::relay::string_field(*frame, "image");
  const auto made = orvi::relay::binary_frame_from_json(*frame, image);
  if (!made) return 0;
  const auto it = frame->find("frameId");
  const std::uint64_t number = it == frame->end() ? 0 : orvi::relay::frame_number(*it);
  const auto back = orvi::relay::parse_binary_frame(*made);
  if (number == 0) {
    if (back) fail("no number, no frame");
    return 0;
  }
  if (!back) fail("a frame made from JSON is read back");
  if (back->frame_id != number) fail("the same number");
  std::size_t padding = 0;
  if (!image.empty() && image.back() == '=') padding = image[image.size() - 2] == '=' ? 2 : 1;
  if (back->jpeg.size() != image.size() / 4 * 3 - padding) fail("the whole picture");
  return 0;
}
