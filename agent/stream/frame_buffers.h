#pragma once
// Buffers for pictures on their way to the socket, used again once their frame is written.
// At ten frames a second a fresh 100 KB buffer per frame costs more in page faults (the
// allocator hands the memory back to the system after each free and takes it again) than the
// rest of forwarding the frame.
//
// Thread-safe: buffers are taken on the thread that reads a picture and given back on the
// connection thread that wrote it.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace orvi {

class FrameBufferPool {
 public:
  // Keeps at most `keep` buffers of `min_capacity` to `max_capacity` bytes each; a small one
  // saves nothing worth a place, a larger one (a rare huge frame) goes back to the system.
  explicit FrameBufferPool(std::size_t keep = 3, std::size_t min_capacity = 1024,
                           std::size_t max_capacity = 4 * 1024 * 1024)
      : keep_(keep), min_capacity_(min_capacity), max_capacity_(max_capacity) {}

  // A buffer given back earlier, its size and bytes as they were, or an empty one.
  std::string take();
  void give_back(std::string buffer);

 private:
  const std::size_t keep_;
  const std::size_t min_capacity_;
  const std::size_t max_capacity_;
  std::mutex lock_;
  std::vector<std::string> spare_;
};

}  // namespace orvi
