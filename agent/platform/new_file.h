#pragma once
// A file made new for writing. Creating never opens, truncates or follows anything already at
// the path (a dangling link counts as something): the agent's own temporary files must never
// clobber a file that someone else put there. One back-end per OS.
//
// Errors are std::runtime_error with a readable text naming the path; where the system's error
// numbers are errno values they are std::system_error in the generic category.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvi {

class NewFile {
 public:
  enum class Access {
    usual,       // whatever the folder and the process's defaults give
    owner_only,  // POSIX mode 0600 from the moment it exists; on Windows the folder's ACL rules
  };

  static NewFile create(const std::filesystem::path& path, Access access);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Closes without reporting errors: call close() to hear of them.
  ~NewFile();

  // All of `size` bytes, or an error.
  void write(const char* data, std::size_t size);
  // Returns once the content written so far is on the disk.
  void sync();
  void close();

 private:
  NewFile(std::intptr_t handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  void close_quietly() noexcept;

  // A file descriptor, or a Windows HANDLE; -1 (INVALID_HANDLE_VALUE on Windows) when closed.
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

}  // namespace orvi
