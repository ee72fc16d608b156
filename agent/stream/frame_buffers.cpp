/*
 * Keeps a small stack of spare strings under lock_. take pops the most recently returned one, and
 * give_back drops buffers that are out of range or over keep.
 */
#include "agent/stream/frame_buffers.h"

#include <utility>

namespace orvi {

std::string FrameBufferPool::take() {
  std::lock_guard lock(lock_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void FrameBufferPool::give_back(std::string buffer) {
  if (buffer.capacity() < min_capacity_ || buffer.capacity() > max_capacity_) return;
  std::lock_guard lock(lock_);
  if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
}

}  // namespace orvi
