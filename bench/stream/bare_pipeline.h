#pragma once
// The library calls of the frame pipeline with nothing of ours around them: every buffer is
// allocated once up front, and each call works on the previous one's output. This is the
// floor the agent's own code path is measured against.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvi::bench {

class BarePipeline {
 public:
  // Grabs width × height from the top left of `display`'s root window, scales to
  // out_width × out_height.
  BarePipeline(const std::string& display, int width, int height, int out_width, int out_height);
  ~BarePipeline();
  BarePipeline(const BarePipeline&) = delete;
  BarePipeline& operator=(const BarePipeline&) = delete;

  // XShmGetImage into the one shared segment.
  void grab_shm();
  // XGetImage without shared memory, image made and freed per call as a fallback must.
  void grab_plain();
  // libyuv::ARGBScale, bilinear, from the segment into the scaled buffer.
  void scale();
  // tjCompress2 of the scaled buffer with the agent's flags.
  void jpeg(int quality);
  // EVP_EncodeBlock of the last JPEG.
  void base64();

  std::string_view jpeg_bytes() const;
  std::size_t base64_size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvi::bench
