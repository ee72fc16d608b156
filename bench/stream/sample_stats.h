#pragma once
// Per-frame samples of one stage: wall time and the calling thread's CPU time, in
// milliseconds, and whether the scheduler held up the stage. Medians and 95th percentiles
// rather than means, because on a shared machine a few frames always land behind someone
// else's compile. On a machine with more runnable threads than CPUs that is not a few but most
// frames: a 2 ms JPEG encode is preempted more often than not, and the median of all samples
// then measures the neighbours. The samples the scheduler left alone ("quiet") still show what
// a stage costs.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvi::bench {

// "1.23 on 2 CPUs": the one-minute load average, for the reader to judge the figures by.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f on %ld CPUs", one, sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

inline double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Time a thread has spent runnable but waiting for a CPU: preempted, or woken while every
// CPU was busy. The second field of its /proc schedstat file, kept open so a reading costs
// one pread.
class RunQueueWait {
 public:
  explicit RunQueueWait(const std::string& schedstat_path)
      : fd_(::open(schedstat_path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + schedstat_path);
  }
  ~RunQueueWait() { ::close(fd_); }
  RunQueueWait(const RunQueueWait&) = delete;
  RunQueueWait& operator=(const RunQueueWait&) = delete;

  double ms() const {
    char text[96];
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return 0.0;
    text[n] = '\0';
    unsigned long long run_ns = 0, wait_ns = 0;
    std::sscanf(text, "%llu %llu", &run_ns, &wait_ns);
    return wait_ns / 1e6;
  }

 private:
  int fd_;
};

// What can hold up a stage of the calling thread: its own waits for a CPU and those of the
// X server it asks for pixels.
class SchedulerWaits {
 public:
  explicit SchedulerWaits(int server_pid)
      : self_("/proc/thread-self/schedstat"),
        server_("/proc/" + std::to_string(server_pid) + "/task/" + std::to_string(server_pid) +
                "/schedstat") {}
  double ms() const { return self_.ms() + server_.ms(); }

 private:
  RunQueueWait self_;
  RunQueueWait server_;
};

// Waiting up to this long is a normal wake-up on an idle CPU, not a hold-up.
inline constexpr double kQuietWaitMs = 0.05;

// The q-quantile by the nearest-rank rule: p95 of 300 samples is the 285th smallest.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * values.size()));
  const auto index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

struct StageSamples {
  explicit StageSamples(std::string stage) : name(std::move(stage)) {}
  std::string name;
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<bool> held_up;

  void add(double wall_ms, double cpu_ms, bool was_held_up) {
    wall.push_back(wall_ms);
    cpu.push_back(cpu_ms);
    held_up.push_back(was_held_up);
  }
  double median() const { return quantile(wall, 0.5); }
  double p95() const { return quantile(wall, 0.95); }
  double cpu_median() const { return quantile(cpu, 0.5); }
  std::vector<double> quiet() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < wall.size(); ++i) {
      if (!held_up[i]) out.push_back(wall[i]);
    }
    return out;
  }
  double quiet_median() const { return quantile(quiet(), 0.5); }
  double quiet_share() const {
    return wall.empty() ? 0.0 : static_cast<double>(quiet().size()) / wall.size();
  }
};

// Consecutive stages on the current thread: each record() files the time since the previous
// record() (or since construction) under one stage.
class StageClock {
 public:
  explicit StageClock(const SchedulerWaits& waits) : waits_(waits), last_(now()), first_(last_) {}
  void record(StageSamples& into) {
    const Reading reading = now();
    add(into, last_, reading);
    last_ = reading;
  }
  // Everything since construction, as one sample.
  void record_total(StageSamples& into) const { add(into, first_, last_); }

 private:
  struct Reading {
    double wall, cpu, waited;
  };
  Reading now() const { return {wall_ms(), thread_cpu_ms(), waits_.ms()}; }
  static void add(StageSamples& into, const Reading& from, const Reading& to) {
    into.add(to.wall - from.wall, to.cpu - from.cpu, to.waited - from.waited > kQuietWaitMs);
  }

  const SchedulerWaits& waits_;
  Reading last_;
  Reading first_;
};

}  // namespace orvi::bench
