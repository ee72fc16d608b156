/*
 * Implements the byte-bounded queue that keeps control messages in order and at most one frame.
 * push charges each message's size against the bound and, for a frame, moves out the frame it
 * replaces. pop hands out control messages before the frame. A popped message's bytes stay counted
 * until write_ended releases them, and take_all empties the queue.
 */
#include "agent/core/outbound_queue.h"

#include <algorithm>
#include <utility>

namespace orvi {

OutboundQueue::Pushed OutboundQueue::push(OutboundMessage message) {
  const std::size_t size = message.size();
  const std::size_t freed = message.frame && frame_ ? frame_->size() : 0;
  // For example, with a bound of 100 and 90 bytes held, 30 of them by the waiting frame, a new
  // 35-byte frame gives 90 - 30 + 35 = 95 and is accepted.
  if (bytes_ - freed + size > max_bytes_) return {};
  Pushed result;
  result.accepted = true;
  bytes_ = bytes_ - freed + size;
  if (!message.frame) {
    control_.push_back(std::move(message));
  } else {
    if (frame_) result.displaced = std::move(frame_);
    frame_ = std::move(message);
  }
  return result;
}

std::optional<OutboundMessage> OutboundQueue::pop() {
  std::optional<OutboundMessage> next;
  if (!control_.empty()) {
    next = std::move(control_.front());
    control_.pop_front();
  } else if (frame_) {
    next = std::move(frame_);
    frame_.reset();
  }
  return next;
}

void OutboundQueue::write_ended(std::size_t bytes) {
  bytes_ -= std::min(bytes, bytes_);
}

std::deque<OutboundMessage> OutboundQueue::take_all() {
  std::deque<OutboundMessage> all = std::move(control_);
  control_.clear();
  if (frame_) all.push_back(std::move(*frame_));
  frame_.reset();
  for (const auto& m : all) bytes_ -= std::min(m.size(), bytes_);
  return all;
}

}  // namespace orvi
