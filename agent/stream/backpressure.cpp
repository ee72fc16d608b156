/*
 * Keeps the completion time of each sent frame, keyed by frame id, and the set of frames still
 * being written. Adding a sent frame and checking the limit both drop entries older than the grace
 * period.
 */
#include "agent/stream/backpressure.h"

#include <iterator>

namespace orvi {

void FrameBackpressure::expire(double now) {
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    // An entry expires once it is older than now - grace_s_. With a grace of 1.25, a frame sent at
    // 10.0 is gone when checked at 11.26.
    it = it->second < now - grace_s_ ? in_flight_.erase(it) : std::next(it);
  }
}

void FrameBackpressure::note_frame_sent(std::int64_t frame_id, double now) {
  in_flight_[frame_id] = now;
  expire(now);
}

void FrameBackpressure::note_frame_queued(std::int64_t frame_id) {
  queued_.insert(frame_id);
}

void FrameBackpressure::note_frame_written(std::int64_t frame_id, bool written, double now) {
  if (queued_.erase(frame_id) == 0) return;
  if (written) note_frame_sent(frame_id, now);
}

void FrameBackpressure::acknowledge(std::int64_t frame_id) {
  if (frame_id == 0) return;
  // upper_bound removes every id up to and including frame_id: acknowledging 5 clears 3, 4 and 5
  // but keeps 6.
  in_flight_.erase(in_flight_.begin(), in_flight_.upper_bound(frame_id));
  // The relay can answer a frame before this side has seen its write complete.
  queued_.erase(queued_.begin(), queued_.upper_bound(frame_id));
}

bool FrameBackpressure::at_limit(double now) {
  expire(now);
  return writing() || in_flight_.size() >= MAX_IN_FLIGHT_FRAMES;
}

}  // namespace orvi
