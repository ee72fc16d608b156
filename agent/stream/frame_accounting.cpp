/*
 * Wraps FrameBackpressure and the frame counter behind frame_lock_, and the last frame's geometry
 * behind geometry_lock_, so that several threads can share one instance. Each method takes one
 * lock, only around the single bookkeeping call. note_frame_written and reset notify
 * frame_written_ after releasing the lock, and that wakes wait_while_writing.
 */
#include "agent/stream/frame_accounting.h"

#include <chrono>

namespace orvi {

std::int64_t FrameAccounting::next_frame_id() {
  std::lock_guard lock(frame_lock_);
  return ++frame_id_;
}

void FrameAccounting::note_frame_queued(std::int64_t frame_id) {
  std::lock_guard lock(frame_lock_);
  frames_in_flight_.note_frame_queued(frame_id);
}

void FrameAccounting::note_frame_written(std::int64_t frame_id, bool written, double now) {
  {
    std::lock_guard lock(frame_lock_);
    frames_in_flight_.note_frame_written(frame_id, written, now);
  }
  // The notify comes after the lock is released, so a woken waiter does not block at once on
  // frame_lock_.
  frame_written_.notify_all();
}

void FrameAccounting::note_frame_sent(std::int64_t frame_id, double now) {
  std::lock_guard lock(frame_lock_);
  frames_in_flight_.note_frame_sent(frame_id, now);
}

void FrameAccounting::acknowledge(std::int64_t frame_id) {
  std::lock_guard lock(frame_lock_);
  frames_in_flight_.acknowledge(frame_id);
}

bool FrameAccounting::at_limit(double now) {
  std::lock_guard lock(frame_lock_);
  return frames_in_flight_.at_limit(now);
}

void FrameAccounting::reset() {
  {
    std::lock_guard lock(frame_lock_);
    frames_in_flight_.reset();
  }
  frame_written_.notify_all();
}

bool FrameAccounting::wait_while_writing(double timeout_s, const std::function<bool()>& stopping) {
  std::unique_lock lock(frame_lock_);
  // Checked under the lock before any wait, so a write that ended just before this call is not
  // waited for; the caller then falls back to a plain pause.
  if (!frames_in_flight_.writing()) return false;
  // The predicate also ends the wait when stopping() turns true. True is returned whether the
  // write ended, stopping fired or the timeout ran out.
  frame_written_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                          [&] { return !frames_in_flight_.writing() || stopping(); });
  return true;
}

std::size_t FrameAccounting::in_flight() const {
  std::lock_guard lock(frame_lock_);
  return frames_in_flight_.in_flight();
}

bool FrameAccounting::writing() const {
  std::lock_guard lock(frame_lock_);
  return frames_in_flight_.writing();
}

FrameGeometry FrameAccounting::geometry() const {
  std::lock_guard lock(geometry_lock_);
  return geometry_;
}

void FrameAccounting::publish_geometry(const FrameGeometry& geometry) {
  std::lock_guard lock(geometry_lock_);
  geometry_ = geometry;
}

}  // namespace orvi
