#pragma once
// What the relay benches share: a relay process's memory and CPU read from /proc, the binary
// frame a device sends, and a percentile of a sample.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvi::bench {

// Resident memory of `pid` in KiB, -1 when it cannot be read.
inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time of `pid` so far, in seconds.
inline double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A device's binary frame of `bytes` bytes in all: the header of a 1280x720 picture of a
// 1920x1080 screen, then `picture` and filler.
inline std::string binary_frame(std::uint64_t id, std::size_t bytes,
                                const std::string& picture = "") {
  const std::string header =
      nlohmann::json{{"frameId", id},      {"frameKind", "jpeg"}, {"width", 1280},
                     {"height", 720},      {"inputWidth", 1920},  {"inputHeight", 1080},
                     {"timestamp", 0}}
          .dump();
  std::string out = "ORVF1";
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  out += header;
  out += picture;
  out.append(bytes > out.size() ? bytes - out.size() : 0, '\x55');
  return out;
}

// The value at fraction `p` (0 to 1) of the sorted sample; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace orvi::bench
