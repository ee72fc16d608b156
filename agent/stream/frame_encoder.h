#pragma once
// The agent's own frames: the shared encoder (common/frame_encoder.h) at the agent's qualities,
// and the Base64 text its JSON frames carry.

#include <string>
#include <string_view>

#include "common/frame_encoder.h"

namespace orvi {

inline constexpr int DRAG_MAX_SIDE = 1280;
inline constexpr int JPEG_QUALITY = 45;
inline constexpr int DRAG_JPEG_QUALITY = 34;

std::string base64_encode(std::string_view bytes);

// The JPEG file in Base64.
inline std::string encode_jpeg(FrameEncoder& encoder, const ImageView& image,
                               int quality = JPEG_QUALITY) {
  return base64_encode(encoder.encode_jpeg_bytes(image, quality));
}

}  // namespace orvi
