#pragma once
// Known pictures for the frame tests and the way back from a JPEG: a BGRA picture of four flat
// quadrants (red, green / blue, white) with padded rows, a JPEG decoded to packed RGB, and a
// colour comparison loose enough for JPEG's losses.

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "common/image.h"

namespace orvi::test {

// Rows are padded with `padding` bytes of yellow, which must never show; alpha is left 0, as
// a grab may leave it.
inline OwnedImage quadrants(int width, int height, int padding = 64) {
  OwnedImage image;
  image.width = width;
  image.height = height;
  image.stride = width * 4 + padding;
  image.pixels.assign(static_cast<std::size_t>(image.stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      std::uint8_t* p = row + x * 4;
      p[0] = bottom ? 255 : 0;           // B
      p[1] = right ? 255 : 0;            // G
      p[2] = right == bottom ? 255 : 0;  // R
      p[3] = 0;
    }
    for (int i = width * 4; i + 3 < image.stride; i += 4) {
      row[i + 1] = 255;
      row[i + 2] = 255;
    }
  }
  return image;
}

struct Rgb {
  int r, g, b;
};

// A decoded JPEG as packed RGB.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// Empty when libjpeg-turbo refuses the bytes.
inline std::optional<Decoded> decode_jpeg(std::string_view jpeg) {
  tjhandle handle = tjInitDecompress();
  Decoded out;
  int subsampling = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  bool ok = tjDecompressHeader3(handle, data, jpeg.size(), &out.width, &out.height, &subsampling,
                                &colorspace) == 0;
  if (ok) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    ok = tjDecompress2(handle, data, jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                       TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return out;
}

inline bool near(Rgb c, Rgb want, int tolerance = 24) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

}  // namespace orvi::test
