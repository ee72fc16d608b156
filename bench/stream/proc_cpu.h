#pragma once
// What a process and each of its threads have cost so far, read from /proc: user plus system
// time and minor page faults (fresh memory touched). The difference of two readings is the cost
// between them. The clock ticks every 10 ms (sysconf(_SC_CLK_TCK) = 100).

#include <map>
#include <string>
#include <vector>

namespace orvi::bench {

struct TaskCpu {
  std::string name;
  double cpu_ms = 0.0;
  double minor_faults = 0.0;
};

struct CpuSample {
  TaskCpu process;
  std::map<int, TaskCpu> threads;  // by thread id
};

CpuSample read_cpu(int pid);

struct ThreadCpu {
  std::string name;
  double cpu_ms = 0.0;
  double minor_faults = 0.0;
};

// Thread time spent between two samples, summed per thread name, busiest first.
std::vector<ThreadCpu> thread_deltas(const CpuSample& before, const CpuSample& after);

}  // namespace orvi::bench
