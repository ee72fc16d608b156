#pragma once
// The main thread's scheduler on a clock that only the test moves. Tasks posted from other
// threads (the output reader, the exit watcher) wait in a queue until the test runs them, so
// a test sees the app delegate change only where it lets the main thread run.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "host/shell/scheduler.h"

namespace orvi::host::test {

class ManualScheduler final : public MainScheduler {
 public:
  void post(Task task) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(task));
    }
    posted_cv_.notify_all();
  }

  std::shared_ptr<Timer> after(Millis delay, Task task) override {
    return add(delay, Millis(0), std::move(task));
  }
  std::shared_ptr<Timer> every(Millis period, Task task) override {
    return add(period, period, std::move(task));
  }

  Millis now() const { return now_; }

  // Runs what other threads posted so far (and what those tasks post in turn).
  void run_posted() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
    }
  }

  // Moves the clock forward, running every timer due on the way at its own time.
  void advance(Millis by) {
    const Millis end = now_ + by;
    run_posted();
    for (;;) {
      auto due = timers_.begin();
      if (due == timers_.end() || due->first.first > end) break;
      auto [key, timer] = *due;
      timers_.erase(due);
      now_ = key.first;
      if (!timer->valid()) continue;
      if (timer->period.count() > 0) {
        timers_.emplace(std::pair(now_ + timer->period, next_id_++), timer);
      } else {
        timer->active = false;
      }
      timer->task();
      run_posted();
    }
    now_ = end;
  }

  // Runs posted tasks until `done` holds, waiting up to `timeout` of real time for other
  // threads to post more. Returns `done()`.
  template <class Predicate>
  bool run_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      run_posted();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!posted_cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) {
        lock.unlock();
        run_posted();
        return done();
      }
    }
  }

  std::size_t pending_timers() const {
    std::size_t n = 0;
    for (const auto& [key, timer] : timers_) n += timer->valid() ? 1 : 0;
    return n;
  }

 private:
  struct ManualTimer final : Timer {
    Millis period{0};
    Task task;
    bool active = true;
    void invalidate() override { active = false; }
    bool valid() const override { return active; }
  };

  std::shared_ptr<Timer> add(Millis first, Millis period, Task task) {
    auto timer = std::make_shared<ManualTimer>();
    timer->period = period;
    timer->task = std::move(task);
    timers_.emplace(std::pair(now_ + first, next_id_++), timer);
    return timer;
  }

  Millis now_{0};
  unsigned long next_id_ = 0;
  std::multimap<std::pair<Millis, unsigned long>, std::shared_ptr<ManualTimer>> timers_;
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<Task> posted_;
};

}  // namespace orvi::host::test
