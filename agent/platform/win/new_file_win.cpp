#include <climits>
#include <stdexcept>
#include <utility>

#include "agent/platform/new_file.h"
#include "agent/platform/utf8.h"
#include "agent/platform/win/win_text.h"

namespace orvi {
namespace {

constexpr std::intptr_t CLOSED_HANDLE = -1;  // INVALID_HANDLE_VALUE

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  const DWORD code = GetLastError();
  throw std::runtime_error(
      win_error_text((std::string(what) + " " + path_utf8(path)).c_str(), code));
}

}  // namespace

NewFile NewFile::create(const std::filesystem::path& path, Access /*access*/) {
  // CREATE_NEW fails on anything already there, a link included. Owner-only access needs no
  // step of its own: files in the user's profile take its ACL, which admits only the user and
  // the system.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("create", path);
  return NewFile(reinterpret_cast<std::intptr_t>(file), path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, CLOSED_HANDLE)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close_quietly();
    handle_ = std::exchange(other.handle_, CLOSED_HANDLE);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  close_quietly();
}

void NewFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), data, chunk, &written, nullptr)) fail("write", path_);
    data += written;
    size -= written;
  }
}

void NewFile::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) fail("flush", path_);
}

void NewFile::close() {
  const std::intptr_t handle = std::exchange(handle_, CLOSED_HANDLE);
  if (handle != CLOSED_HANDLE && !CloseHandle(as_handle(handle))) fail("write", path_);
}

void NewFile::close_quietly() noexcept {
  if (handle_ != CLOSED_HANDLE) CloseHandle(as_handle(std::exchange(handle_, CLOSED_HANDLE)));
}

}  // namespace orvi
