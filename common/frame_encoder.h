#pragma once
// Turning a screen image into a JPEG for the wire: scaled to at most 1280 pixels on its longer
// side (bilinear, only when larger), then baseline JPEG with 4:2:0 subsampling and the standard
// tables, straight from BGRX. The agent and the host app send at different qualities, so the
// quality is the caller's.
//
// A FrameEncoder keeps its JPEG compressor and scratch buffers for the life of one worker;
// it is used by one thread at a time.

#include <memory>
#include <string_view>

#include "common/image.h"

namespace orvi {

inline constexpr int MAX_SIDE = 1280;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size an image of w × h is sent at: unchanged when its longer side fits, else scaled by
// max_side / longer side with each side truncated and kept at least 1.
Size wire_size(int width, int height, int max_side_limit = MAX_SIDE);

class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // The image itself when it fits, else a view of the scaled copy (valid until the next call).
  ImageView resize_for_wire(const ImageView& image, int max_side_limit = MAX_SIDE);
  // Baseline JPEG at `quality` (libjpeg's 1 to 100); the bytes stay valid until the next call.
  std::string_view encode_jpeg_bytes(const ImageView& image, int quality);

 private:
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  OwnedImage scaled_;
};

}  // namespace orvi
