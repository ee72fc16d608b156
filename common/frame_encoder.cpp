/*
 * Prepares screen images for the wire in two steps that share one encoder's state. resize_for_wire
 * asks wire_size for the target and scales into the `scaled_` member only when the size changes.
 * encode_jpeg_bytes compresses into a TurboJPEG buffer that is reused across frames. Both return
 * views into the encoder's own storage, so a caller must use or copy each result before calling
 * again.
 */
#include "common/frame_encoder.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <stdexcept>

namespace orvi {

// For example, with a limit of 1280, 2560x1440 scales by 0.5 to 1280x720. 100000x10 scales the
// short side to 0.128, which truncates to 0 and is raised to 1.
Size wire_size(int width, int height, int max_side_limit) {
  const int longer = std::max(width, height);
  if (longer <= max_side_limit) return {width, height};
  const double scale = static_cast<double>(max_side_limit) / longer;
  return {std::max(1, static_cast<int>(width * scale)),
          std::max(1, static_cast<int>(height * scale))};
}

struct FrameEncoder::Compressor {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  ~Compressor() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
};

FrameEncoder::FrameEncoder() : compressor_(std::make_unique<Compressor>()) {
  if (!compressor_->handle) throw std::runtime_error("cannot create the JPEG compressor");
}

FrameEncoder::~FrameEncoder() = default;

ImageView FrameEncoder::resize_for_wire(const ImageView& image, int max_side_limit) {
  const Size size = wire_size(image.width, image.height, max_side_limit);
  // Nothing is copied here; the caller gets back its own view, and `scaled_` keeps whatever it
  // last held.
  if (size.width == image.width && size.height == image.height) return image;
  scaled_.width = size.width;
  scaled_.height = size.height;
  // Rows are packed tightly at four bytes a pixel, with no padding.
  scaled_.stride = size.width * 4;
  scaled_.pixels.resize(static_cast<std::size_t>(scaled_.stride) * size.height);
  // libyuv's "ARGB" is B, G, R, A in memory: exactly our layout.
  const int rc =
      libyuv::ARGBScale(image.data, image.stride, image.width, image.height, scaled_.pixels.data(),
                        scaled_.stride, size.width, size.height, libyuv::kFilterBilinear);
  if (rc != 0) throw std::runtime_error("image scaling failed");
  return scaled_.view();
}

std::string_view FrameEncoder::encode_jpeg_bytes(const ImageView& image, int quality) {
  if (!image.data || image.width <= 0 || image.height <= 0) {
    throw std::runtime_error("cannot encode an empty image");
  }
  // Rows shorter than four bytes a pixel would have the encoder read past the grab.
  if (image.stride < image.width * 4) {
    throw std::runtime_error("cannot encode an image whose rows are shorter than its width");
  }
  // One buffer of the worst-case size, kept between frames and grown only with the image.
  const unsigned long needed = tjBufSize(image.width, image.height, TJSAMP_420);
  if (compressor_->capacity < needed) {
    if (compressor_->buffer) tjFree(compressor_->buffer);
    compressor_->buffer = tjAlloc(static_cast<int>(needed));
    // Capacity drops to 0 when the allocation fails, so the next call tries again instead of
    // treating a null buffer as large enough.
    compressor_->capacity = compressor_->buffer ? needed : 0;
    if (!compressor_->buffer) throw std::runtime_error("out of memory for the JPEG buffer");
  }
  // `size` goes in as the room available and comes back as the JPEG's length.
  unsigned long size = compressor_->capacity;
  const int rc = tjCompress2(compressor_->handle, image.data, image.width, image.stride,
                             image.height, TJPF_BGRX, &compressor_->buffer, &size, TJSAMP_420,
                             quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (rc != 0) {
    throw std::runtime_error(std::string("JPEG encoding failed: ") +
                             tjGetErrorStr2(compressor_->handle));
  }
  // Points into the compressor's buffer. The next encode overwrites it, or frees it if a larger
  // image needs more room.
  return {reinterpret_cast<const char*>(compressor_->buffer), size};
}

}  // namespace orvi
