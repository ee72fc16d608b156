#pragma once
// Turning a screen image into what goes on the wire: scaled to at most 1280 pixels on its
// longer side (bilinear), baseline JPEG, Base64.
//
// A FrameEncoder keeps its JPEG compressor and scratch buffers for the life of one worker;
// it is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/platform.h"

namespace orvi {

inline constexpr int MAX_SIDE = 1280;
inline constexpr int DRAG_MAX_SIDE = 1280;
inline constexpr int JPEG_QUALITY = 45;
inline constexpr int DRAG_JPEG_QUALITY = 34;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size an image of w × h is sent at: unchanged when its longer side fits, else scaled by
// max_side / longer side with each side truncated and kept at least 1.
Size wire_size(int width, int height, int max_side_limit = MAX_SIDE);

std::string base64_encode(std::string_view bytes);

class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // The image itself when it fits, else a view of the scaled copy (valid until the next call).
  ImageView resize_for_wire(const ImageView& image, int max_side_limit = MAX_SIDE);
  // Baseline JPEG (no optimised tables); the bytes stay valid until the next call.
  std::string_view encode_jpeg_bytes(const ImageView& image, int quality = JPEG_QUALITY);
  // The JPEG file in Base64.
  std::string encode_jpeg(const ImageView& image, int quality = JPEG_QUALITY);

 private:
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  OwnedImage scaled_;
};

}  // namespace orvi
