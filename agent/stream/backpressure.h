#pragma once
// Frames sent but not yet acknowledged. Production pauses while two are in flight; an
// acknowledgement releases every frame up to its number, and a frame older than the grace
// period counts as lost. A frame counts as in flight from the moment its write completed, not
// from when it was queued: on a link slower than the stream, queueing time would otherwise
// use up the grace and let production run ahead of the link. While a queued frame is still
// being written, that alone holds production back. Times are seconds on the engine's clock,
// passed in so that tests drive the rule with a clock of their own.
//
// Not thread-safe: the engine guards it with frame_lock.

#include <cstdint>
#include <map>
#include <set>

namespace orvi {

inline constexpr std::size_t MAX_IN_FLIGHT_FRAMES = 2;
inline constexpr double FRAME_BACKPRESSURE_GRACE = 1.25;
inline constexpr double FRAME_BACKPRESSURE_PAUSE = 0.75;

class FrameBackpressure {
 public:
  explicit FrameBackpressure(double grace_s = FRAME_BACKPRESSURE_GRACE) : grace_s_(grace_s) {}

  void note_frame_sent(std::int64_t frame_id, double now);
  // A frame handed to the connection, its write not yet ended.
  void note_frame_queued(std::int64_t frame_id);
  // The write of a queued frame ended: completed at `now` (written), or the frame never went
  // out. A frame acknowledged or reset in the meantime is not counted again.
  void note_frame_written(std::int64_t frame_id, bool written, double now);
  // Cumulative: releases every frame up to and including `frame_id`; 0 releases nothing.
  void acknowledge(std::int64_t frame_id);
  // Writes off old frames, then answers whether a frame is still being written or the
  // in-flight limit is reached.
  bool at_limit(double now);
  void reset() {
    in_flight_.clear();
    queued_.clear();
  }
  std::size_t in_flight() const { return in_flight_.size(); }
  bool writing() const { return !queued_.empty(); }

 private:
  void expire(double now);

  double grace_s_;
  std::map<std::int64_t, double> in_flight_;
  std::set<std::int64_t> queued_;
};

}  // namespace orvi
