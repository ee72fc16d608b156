/*
 * Installs a process-wide line sink that stores each agent output line with its steady-clock
 * arrival time, and lets test threads read, filter or wait on the stored lines under one mutex.
 */
#pragma once
// Captures the agent's standard-output lines in-process, with arrival times.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/output.h"

namespace orvi::test {

struct Line {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class LineRecorder {
 public:
  LineRecorder() {
    set_line_sink([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
      }
      // Notified after the lock is released, so woken waiters need not contend for it.
      cv_.notify_all();
    });
  }
  // Unhooks the sink so later output cannot reach a destroyed recorder.
  ~LineRecorder() { set_line_sink(nullptr); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits until `count` lines contain `needle`; returns the last of them.
  std::optional<Line> wait_for(const std::string& needle, std::size_t count = 1,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<Line> found;
    // The predicate recounts from the first line on every wake-up, so lines stored before the call
    // count too: with count 2 the second matching line is returned. On time-out found stays empty.
    cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.text.find(needle) != std::string::npos && ++seen == count) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Line> matching(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.text.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace orvi::test
