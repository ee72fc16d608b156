/*
 * Reads what a process and each of its threads have cost so far from their /proc stat files, and
 * turns two such readings into per-thread-name costs. read_cpu parses the process's stat file and
 * every task's stat file into a map keyed by thread id. thread_deltas subtracts an earlier reading
 * from a later one. Callers take one reading before the span they measure and one after.
 */
#include "bench/stream/proc_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvi::bench {
namespace {

// utime + stime and the minor page faults of one /proc stat file, and the name between its
// parentheses.
TaskCpu read_stat(const std::string& path) {
  std::ifstream in(path);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  // rfind for the closing parenthesis, because a command name may itself contain ')'.
  const auto open = all.find('('), close = all.rfind(')');
  // A vanished or unreadable task yields an empty TaskCpu: no name and zero cost.
  if (open == std::string::npos || close == std::string::npos) return {};
  // Fields after the name start with the third, the state; minflt is 10, utime and stime are
  // 14 and 15.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0.0, faults = 0.0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 10) faults = std::stod(field);
    if (i >= 14) ticks += std::stod(field);
  }
  // Ticks become milliseconds by the clock rate: 250 ticks at 100 per second are 2500 ms.
  return {all.substr(open + 1, close - open - 1), ticks * 1000.0 / sysconf(_SC_CLK_TCK), faults};
}

}  // namespace

CpuSample read_cpu(int pid) {
  CpuSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  sample.process = read_stat(base + "/stat");
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      // Skips the "." and ".." entries.
      if (entry->d_name[0] == '.') continue;
      sample.threads[std::atoi(entry->d_name)] =
          read_stat(base + "/task/" + entry->d_name + "/stat");
    }
    closedir(tasks);
  }
  return sample;
}

std::vector<ThreadCpu> thread_deltas(const CpuSample& before, const CpuSample& after) {
  std::map<std::string, ThreadCpu> by_name;
  for (const auto& [tid, task] : after.threads) {
    const auto earlier = before.threads.find(tid);
    // A thread that started after the earlier reading counts from zero.
    const TaskCpu start = earlier == before.threads.end() ? TaskCpu{} : earlier->second;
    // Threads sharing a name, such as a pool of workers, are summed into one row.
    ThreadCpu& sum = by_name[task.name];
    sum.name = task.name;
    sum.cpu_ms += task.cpu_ms - start.cpu_ms;
    sum.minor_faults += task.minor_faults - start.minor_faults;
  }
  std::vector<ThreadCpu> out;
  for (const auto& [name, thread] : by_name) out.push_back(thread);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.cpu_ms > b.cpu_ms; });
  return out;
}

}  // namespace orvi::bench
