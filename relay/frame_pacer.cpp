/*
 * Tracks the frames in flight in send order in a deque. Write-offs pop from the front, and an
 * acknowledgement removes every entry up to the number it covers.
 */
#include "relay/frame_pacer.h"

#include <algorithm>

namespace orvi::relay {

bool FramePacer::may_send(Clock::time_point now) {
  bool written_off = false;
  while (!in_flight_.empty() && now - in_flight_.front().second >= wait_) {
    in_flight_.pop_front();
    written_off = true;
  }
  // With a 1 s ack timeout, repeated write-offs raise the wait to 2, 4, 8 and 16 s, then 30 s; it
  // never falls below ack_timeout_.
  if (written_off) wait_ = std::max(ack_timeout_, std::min(wait_ * 2, kMaxAckTimeout));
  return in_flight_.size() < max_unacked_;
}

void FramePacer::sent(std::uint64_t frame_id, Clock::time_point now) {
  in_flight_.emplace_back(frame_id, now);
  highest_sent_ = std::max(highest_sent_, frame_id);
}

void FramePacer::replace_newest(std::uint64_t frame_id, Clock::time_point now) {
  // Gone already when the ack time-out wrote it off (and every older frame with it).
  if (!in_flight_.empty() && in_flight_.back().first == highest_sent_) in_flight_.pop_back();
  sent(frame_id, now);
}

std::uint64_t FramePacer::acknowledge(std::uint64_t frame_id) {
  // Clamped to highest_sent_: an ack for frame 900 when only frame 850 was sent counts as 850.
  const std::uint64_t covered = std::min(frame_id, highest_sent_);
  in_flight_.erase(std::remove_if(in_flight_.begin(), in_flight_.end(),
                                  [&](const auto& f) { return f.first <= covered; }),
                   in_flight_.end());
  if (covered <= highest_acked_) return 0;
  highest_acked_ = covered;
  wait_ = ack_timeout_;
  return covered;
}

void FramePacer::reset() {
  in_flight_.clear();
  wait_ = ack_timeout_;
  highest_sent_ = 0;
  highest_acked_ = 0;
}

}  // namespace orvi::relay
