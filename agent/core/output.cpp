#include "agent/core/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

// The host app reads standard output and standard error from one pipe and acts on whole
// lines, so a line goes out in one piece: write(2) directly, going on after a short write,
// a signal or a full non-blocking pipe, with the output lock held throughout.
void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;  // nobody reads any more; nothing to tell
    }
  }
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
  write_whole(STDOUT_FILENO, whole);
}

void error_line(std::string_view line) {
  const std::string whole = with_line_feed(line);
  std::lock_guard lock(output_lock());
  write_whole(STDERR_FILENO, whole);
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
