#pragma once
// Files pushed by controllers, waiting for their device to fetch them. Each sits under a
// random name in a private folder (0700) and is reachable through one random download token.
// Fetching it claims it: the file leaves the store and its name is unlinked at once, so it
// can be fetched once only. Unfetched files are deleted when their time runs out.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvi::relay {

struct PushedFile {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::filesystem::path path;
  std::string device_id;
  std::string session_id;
};

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct ClaimedFile {
  PushedFile meta;
  UniqueFd fd;  // open for reading; the name is already gone
};

class FileStore {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty `dir` makes a private temporary folder, removed again by the destructor.
  FileStore(std::filesystem::path dir, std::uint64_t max_stored_bytes,
            std::chrono::milliseconds ttl);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Room for an upload of `bytes` before it starts; false when the store is full.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  // A fresh path inside the store for an upload to write to.
  std::filesystem::path new_file_path() const;

  // Files a finished upload (its reservation moves with it) and returns its download token.
  std::string add(PushedFile file, Clock::time_point now);
  // The file behind the token, once; nothing for an unknown, used or expired token.
  std::optional<ClaimedFile> claim(const std::string& token);
  // Deletes files whose time ran out; returns them (for logs and status).
  std::vector<PushedFile> expire(Clock::time_point now);
  std::size_t waiting() const;

 private:
  struct Entry {
    PushedFile file;
    Clock::time_point expires_at;
  };

  std::filesystem::path dir_;
  bool owns_dir_ = false;
  std::uint64_t max_bytes_;
  std::chrono::milliseconds ttl_;
  mutable std::mutex mutex_;
  std::uint64_t reserved_bytes_ = 0;
  std::unordered_map<std::string, Entry> by_token_;
};

}  // namespace orvi::relay
