#pragma once
// Shared pieces of the soak programs: what a process holds (/proc), a line reader that keeps a
// child's output pipe drained, slopes and percentiles of samples, and the descriptor limit.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace orvi::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a process holds at one moment: open descriptors (/proc/PID/fd), threads
// (/proc/PID/task) and resident memory (VmRSS).
struct ProcSample {
  long fds = -1;
  long threads = -1;
  long rss_kib = -1;
};
ProcSample sample_process(int pid);
std::string describe(const ProcSample& s);

// Raises the soft descriptor limit to the hard one (children inherit it); returns the new
// soft limit.
long raise_fd_limit();

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y);
// The q-quantile (0..1) of `values` (sorted in place).
double percentile(std::vector<double>& values, double q);

// Reads a child's standard output on a thread of its own, so that a chatty child never
// blocks on a full pipe, and lets the caller wait for lines.
class LineTail {
 public:
  explicit LineTail(test::ChildProcess& child);
  ~LineTail();
  LineTail(const LineTail&) = delete;
  LineTail& operator=(const LineTail&) = delete;

  // The first line not yet taken that contains `needle`; lines before it are dropped.
  std::optional<std::string> wait_for(const std::string& needle, Clock::duration timeout);
  // Drops every line read so far.
  void clear();

 private:
  test::ChildProcess& child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::jthread reader_;
};

// A free TCP port on 127.0.0.1 right now.
unsigned short free_port();

}  // namespace orvi::soak
