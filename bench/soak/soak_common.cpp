/*
 * Reads what a process holds from /proc, raises this process's descriptor limit, computes slopes
 * and percentiles of samples, tails a child's output on a thread of its own and picks a free
 * loopback port. LineTail's reader thread and its wait_for callers share only the line deque,
 * which one mutex guards and one condition variable signals.
 */
#include "bench/soak/soak_common.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace orvi::soak {
namespace {

// Skips names starting with a dot, which drops "." and ".."; returns -1 when the directory cannot
// be opened, as after the process has exited, so the sample keeps -1.
long count_entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

ProcSample sample_process(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcSample s;
  s.fds = count_entries(base + "/fd");
  s.threads = count_entries(base + "/task");
  std::ifstream in(base + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:   12345 kB" yields 12345: std::stol skips the spaces after the
    // six-character tag and stops at the unit. Without such a line rss_kib stays -1.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  }
  return s;
}

std::string describe(const ProcSample& s) {
  return std::to_string(s.fds) + " fds, " + std::to_string(s.threads) + " threads, " +
         std::to_string(s.rss_kib) + " KiB RSS";
}

long raise_fd_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

// Example: x = {0, 1, 2} and y = {1, 3, 5} give means 1 and 3, num 4 and den 2, so a slope of 2.
// Fewer than two points, or all x equal, give 0.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0.0;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (x[i] - mx) * (y[i] - my);
    den += (x[i] - mx) * (x[i] - mx);
  }
  return den > 0 ? num / den : 0.0;
}

double percentile(std::vector<double>& values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  if (q <= 0) return values.front();
  // Nearest rank: 200 values and q = 0.99 give ceil(198) - 1 = 197, the 198th smallest; q = 1
  // gives the largest.
  const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
  return values[std::min(i, values.size() - 1)];
}

LineTail::LineTail(test::ChildProcess& child)
    : child_(child), reader_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // The 100 ms wait bounds how long a stop request goes unseen.
          auto line = child_.next_line(100ms);
          std::lock_guard lock(mutex_);
          if (line) {
            lines_.push_back(std::move(*line));
            changed_.notify_all();
          }
        }
      }) {}

LineTail::~LineTail() {
  reader_.request_stop();
  reader_.join();
}

std::optional<std::string> LineTail::wait_for(const std::string& needle, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line.find(needle) != std::string::npos) return line;
    }
    // A timeout returns nothing only when no line arrived meanwhile; otherwise the loop first
    // looks through the late lines.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) {
      return std::nullopt;
    }
  }
}

void LineTail::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

unsigned short free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvi::soak
