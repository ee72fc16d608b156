// Fuzz target for a device's text messages: the relay reads a frame without its picture, and
// whatever the text, that reading must agree with a full parse (the picture aside, which is
// the frame's own wherever it was read from), and so must the binary frame made for
// controllers that want one.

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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto full = orvi::relay::parse_object(text);
  std::string_view place;
  auto light = orvi::relay::parse_device_message(text, &place);
  if (full.has_value() != light.has_value()) fail("both readings take the same texts", text);
  if (!full) return 0;
  if (orvi::relay::string_field(*full, "type") != "frame") {
    if (*full != *light) fail("anything but a frame is read whole", text);
    return 0;
  }
  const auto image_it = full->find("image");
  const bool text_image = image_it != full->end() && image_it->is_string();
  const std::string image = text_image ? image_it->get<std::string>() : std::string();
  const std::string light_image =
      place.empty() ? orvi::relay::string_field(*light, "image") : std::string(place);
  if (text_image && light_image != image) fail("the picture is the frame's own", text);
  if (!place.empty() && !text_image) fail("a picture read around is the frame's own", text);

  // What controllers that asked for binary frames get.
  Json full_rest = *full;
  Json light_rest = *light;
  full_rest.erase("image");
  light_rest.erase("image");
  if (full_rest != light_rest) fail("the same frame, the picture aside", text);
  if (!text_image) return 0;
  const auto from_full = orvi::relay::binary_frame_from_json(*full, image);
  const auto from_light = orvi::relay::binary_frame_from_json(*light, light_image);
  if (from_full != from_light) fail("the same binary frame", text);
  return 0;
}
