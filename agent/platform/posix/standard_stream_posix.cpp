#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent/platform/standard_stream.h"

namespace orvi {

// write(2) directly, going on after a short write, a signal or a full non-blocking pipe.
void write_standard_stream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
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

}  // namespace orvi
