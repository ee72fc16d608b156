#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "agent/platform/new_file.h"
#include "agent/platform/utf8.h"

namespace orvi {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(),
                          std::string("cannot ") + what + " " + path_utf8(path));
}

}  // namespace

NewFile NewFile::create(const std::filesystem::path& path, Access access) {
  // O_EXCL also refuses a symbolic link at the path, dangling or not. The mode applies from
  // creation, so the content is never readable by others even for a moment.
  const mode_t mode = access == Access::owner_only ? 0600 : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("create", path);
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close_quietly();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  close_quietly();
}

void NewFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path_);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void NewFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) fail("flush", path_);
}

void NewFile::close() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // After close() fails the descriptor is gone all the same; it is not retried.
  if (fd >= 0 && ::close(fd) != 0) fail("write", path_);
}

void NewFile::close_quietly() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace orvi
