#pragma once
// Screen images as both programs hand them around.

#include <cstdint>
#include <vector>

namespace orvi {

// A screen image: 8 bits per channel, 4 bytes per pixel in the order blue, green, red,
// unused (what X11, GDI, Quartz and ScreenCaptureKit deliver natively), rows from the top,
// `stride` bytes apart. A view does not own its pixels; they stay valid until the next grab
// on the same context.
struct ImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// An image that owns its pixels (same layout as ImageView).
struct OwnedImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
  ImageView view() const { return {pixels.data(), width, height, stride}; }
};

}  // namespace orvi
