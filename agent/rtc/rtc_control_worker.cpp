#include "agent/rtc/rtc_control_worker.h"

#include <exception>

#include "agent/platform/thread_name.h"

namespace orvi {

RtcControlWorker::RtcControlWorker(std::size_t capacity)
    : capacity_(capacity), thread_([this] { run(); }) {}

RtcControlWorker::~RtcControlWorker() {
  {
    std::lock_guard lock(lock_);
    ending_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  thread_.join();
}

bool RtcControlWorker::push(std::function<void()> work) {
  {
    std::lock_guard lock(lock_);
    if (ending_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return true;
}

void RtcControlWorker::run() {
  set_thread_name("agent::rtc-ctl");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(lock_);
      ready_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (ending_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception&) {
      // Each command answers its own failure; nothing may end the worker.
    }
  }
}

}  // namespace orvi
