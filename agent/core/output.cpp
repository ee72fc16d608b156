#include "agent/core/output.h"

#include <mutex>
#include <string>

#include "agent/platform/standard_stream.h"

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

std::string with_line_feed(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  return whole;
}

}  // namespace

void write_line(std::string_view line) {
  const std::string whole = with_line_feed(line);
  std::lock_guard lock(output_lock());
  if (sink()) {
    sink()(line);
    return;
  }
  // The host app reads standard output and standard error from one pipe and acts on whole
  // lines, so a line goes out in one piece, with the output lock held throughout.
  write_standard_stream(StandardStream::output, whole);
}

void error_line(std::string_view line) {
  const std::string whole = with_line_feed(line);
  std::lock_guard lock(output_lock());
  write_standard_stream(StandardStream::error, whole);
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
