#include "agent/core/output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvi {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

LineSink& sink() {
  static LineSink s;
  return s;
}

}  // namespace

void write_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(output_lock());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void log_line(std::string_view text) {
  std::string line = "[agent] ";
  line.append(text);
  write_line(line);
}

void set_line_sink(LineSink s) {
  std::lock_guard lock(output_lock());
  sink() = std::move(s);
}

}  // namespace orvi
