#include "agent/stream/frame_schedule.h"

#include <algorithm>

namespace orvi {

void FrameSchedule::grabbed(double at, bool fast) {
  last_grab_ = at;
  interval_s_ = fast ? fast_period_s_ : period_s_;
  // A grab taken before the application had its settle time may not show the input yet: the
  // early frame is still owed.
  if (early_due_ && at >= *early_due_) {
    early_due_.reset();
    last_early_ = at;
  }
}

void FrameSchedule::ask_early_frame(double at) {
  ++asks_;
  const double due = at + settle_s_;
  // Of several asks before a grab, the latest decides: its input is carried out last.
  if (!early_due_ || due > *early_due_) early_due_ = due;
}

double FrameSchedule::next_grab() const {
  const double normal = last_grab_ + interval_s_;
  if (!early_due_) return normal;
  const double early = last_early_ ? std::max(*early_due_, *last_early_ + fast_period_s_)
                                   : *early_due_;
  return std::min(normal, early);
}

}  // namespace orvi
