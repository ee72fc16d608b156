#include "agent/rtc/rtc_future.h"

namespace orvi {

void RtcFuture::finish(RtcOutcome error) {
  std::vector<std::function<void(const RtcOutcome&)>> continuations;
  {
    std::lock_guard lock(lock_);
    if (outcome_) return;
    outcome_ = std::move(error);
    continuations.swap(continuations_);
  }
  finished_.notify_all();
  // Outside the lock: a continuation may schedule more work or look at this future again.
  for (auto& next : continuations) next(*outcome_);
}

void RtcFuture::then(std::function<void(const RtcOutcome&)> next) {
  {
    std::lock_guard lock(lock_);
    if (!outcome_) {
      continuations_.push_back(std::move(next));
      return;
    }
  }
  next(*outcome_);
}

std::optional<RtcOutcome> RtcFuture::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  finished_.wait_for(lock, timeout, [this] { return outcome_.has_value(); });
  return outcome_;
}

}  // namespace orvi
