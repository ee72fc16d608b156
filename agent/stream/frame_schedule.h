#pragma once
// When the capture worker takes its next frame. Frames come every `period_s` (every
// `fast_period_s` while dragging), counted from the start of the grab before. A controller may
// ask, with an input, for an early frame: it is taken `settle_s` after that input was carried
// out (time for the application to repaint), but never sooner than `fast_period_s` after the
// early frame before it, so a stream of inputs gets at most the drag pace of early frames.
// After the early frame the normal period resumes from it.
//
// Times are seconds on the engine's clock. Not thread-safe: the engine keeps it under its
// state lock, which its interruptible waits use.

#include <cstdint>
#include <optional>

namespace orvi {

class FrameSchedule {
 public:
  FrameSchedule(double period_s, double fast_period_s, double settle_s)
      : period_s_(period_s), fast_period_s_(fast_period_s), settle_s_(settle_s) {}

  // A grab started at `at`; `fast` while dragging.
  void grabbed(double at, bool fast);
  // An input that asked for an early frame was carried out at `at`.
  void ask_early_frame(double at);
  // When the next grab is due.
  double next_grab() const;
  // Counts ask_early_frame calls, so that a wait can tell it was woken for one.
  std::uint64_t asks() const { return asks_; }

 private:
  double period_s_;
  double fast_period_s_;
  double settle_s_;
  double last_grab_ = 0.0;
  double interval_s_ = 0.0;
  // When the early frame asked for is due; none when no grab is owed to an input.
  std::optional<double> early_due_;
  // When the last grab owed to an input started.
  std::optional<double> last_early_;
  std::uint64_t asks_ = 0;
};

}  // namespace orvi
