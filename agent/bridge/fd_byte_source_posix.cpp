#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/bridge/bridge_input.h"

namespace orvi {

FdByteSource::FdByteSource(int fd) : fd_(fd) {
  // Not open now: the number may be handed to a socket or file of ours later, which must
  // never be read as the host app's input.
  if (::fcntl(fd, F_GETFD) < 0) fd_ = -1;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the wake-up pipe");
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
}

FdByteSource::~FdByteSource() {
  ::close(wake_read_);
  ::close(wake_write_);
}

void FdByteSource::interrupt() {
  const char byte = 1;
  // A full pipe already wakes the reader.
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
}

std::size_t FdByteSource::read_some(char* into, std::size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    if (fds[1].revents) return 0;
    // A descriptor that is not open (POLLNVAL) ends the input, as does an error on it; a hang-up
    // still lets the bytes written before it be read.
    if (fds[0].revents & POLLNVAL) return 0;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(fd_, into, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return 0;
  }
}

}  // namespace orvi
