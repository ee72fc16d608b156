#pragma once
// How one scheduled WebRTC task ended. Tasks finish asynchronously (the stack answers on its
// own threads and the answer is carried back to the loop), so a task is handed a `done`
// callback instead of returning.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvi {

// An error text, or nothing when the task succeeded.
using RtcOutcome = std::optional<std::string>;
// Called once by a task when it has finished; later calls are ignored.
using RtcDone = std::function<void(RtcOutcome error)>;
using RtcTask = std::function<void(RtcDone done)>;

class RtcFuture {
 public:
  // The first call counts. The waiting continuations run on the calling thread.
  void finish(RtcOutcome error);
  // Runs `next` when the task has finished: at once, on this thread, when it already has;
  // otherwise on the thread that finishes it.
  void then(std::function<void(const RtcOutcome&)> next);
  // The outcome once finished, waiting up to `timeout`; std::nullopt when still running.
  std::optional<RtcOutcome> wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable finished_;
  std::optional<RtcOutcome> outcome_;
  std::vector<std::function<void(const RtcOutcome&)>> continuations_;
};

}  // namespace orvi
