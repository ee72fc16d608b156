#pragma once
// Frame accounting of one engine: the frame counter, the frames in flight (back-pressure) and
// the geometry of the last frame. Any thread may call it: the capture worker and the host
// bridge number and send frames, the connection thread acknowledges and resets, the input
// executor reads the geometry.
//
// Locks: frame_lock_ guards frame_id_ and frames_in_flight_, and frame_written_ is signalled
// under it when a frame's write ends and on reset; geometry_lock_ guards geometry_ (the input
// executor reads it under its input lock). Each is held only for the bookkeeping itself, never
// across a send, an encoding or a sleep, and never together.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "agent/stream/backpressure.h"
#include "agent/stream/geometry.h"

namespace orvi {

class FrameAccounting {
 public:
  explicit FrameAccounting(double grace_s) : frames_in_flight_(grace_s) {}

  // The next frame number; the first is 1, never reset while the engine lives.
  std::int64_t next_frame_id();

  void note_frame_queued(std::int64_t frame_id);
  void note_frame_written(std::int64_t frame_id, bool written, double now);
  void note_frame_sent(std::int64_t frame_id, double now);
  void acknowledge(std::int64_t frame_id);
  bool at_limit(double now);
  void reset();
  // While a frame is being written, waits up to `timeout_s` for that write to end or for
  // `stopping` to turn true, and returns true; returns false at once when none is.
  bool wait_while_writing(double timeout_s, const std::function<bool()>& stopping);
  std::size_t in_flight() const;
  bool writing() const;

  FrameGeometry geometry() const;
  void publish_geometry(const FrameGeometry& geometry);

 private:
  mutable std::mutex frame_lock_;
  std::int64_t frame_id_ = 0;
  FrameBackpressure frames_in_flight_;
  std::condition_variable frame_written_;

  mutable std::mutex geometry_lock_;
  FrameGeometry geometry_;
};

}  // namespace orvi
