#include "host/capture/frame_conversion.h"

#include <chrono>
#include <stdexcept>

#include "common/bridge_lines.h"

namespace orvi::host {

bool frame_status_passes(std::optional<std::int64_t> status) {
  if (!status) return true;
  return *status == static_cast<std::int64_t>(FrameStatus::complete) ||
         *status == static_cast<std::int64_t>(FrameStatus::started);
}

std::optional<CaptureFrame> FrameConverter::convert(const ImageView& image, int inputWidth,
                                                    int inputHeight, std::int64_t timestamp_ms) {
  CaptureFrame frame;
  try {
    // BGRA read as BGRX: the alpha byte is skipped, as the system's own drawing would.
    const ImageView scaled = encoder_.resize_for_wire(image, maxSide_);
    frame.jpeg = std::string(encoder_.encode_jpeg_bytes(scaled, quality_));
    frame.width = scaled.width;
    frame.height = scaled.height;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  if (static_cast<std::int64_t>(frame.jpeg.size()) > bridge::MAX_FRAME_BYTES) return std::nullopt;
  bridge::FrameHeader header;
  header.width = frame.width;
  header.height = frame.height;
  header.input_width = inputWidth;
  header.input_height = inputHeight;
  header.bytes = static_cast<std::int64_t>(frame.jpeg.size());
  header.timestamp_ms = timestamp_ms;
  frame.line = bridge::frame_bytes_line(header);
  frame.line += '\n';
  return frame;
}

std::int64_t unix_time_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

}  // namespace orvi::host
