/*
 * Stores uploaded files under random names in one folder with owner-only permissions; each is
 * reachable through a random token in a map guarded by one mutex. Space is booked with reserve
 * before an upload starts, and add files the finished upload together with its booking. claim or
 * expire later give the booking back and remove the file's name from the disk.
 */
#include "relay/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "relay/secrets.h"

namespace orvi::relay {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // Any descriptor already held is closed before the moved one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

FileStore::FileStore(fs::path dir, std::uint64_t max_stored_bytes, std::chrono::milliseconds ttl)
    : max_bytes_(max_stored_bytes), ttl_(ttl) {
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "orvi-relay-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("cannot create the upload folder in " +
                               fs::temp_directory_path().string());
    }
    dir_ = pattern;
    owns_dir_ = true;
  } else {
    fs::create_directories(dir);
    dir_ = fs::canonical(dir);
  }
  // Pushed files are private to the relay until their device fetches them.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
}

FileStore::~FileStore() {
  std::error_code ec;
  for (auto& [token, entry] : by_token_) fs::remove(entry.file.path, ec);
  if (owns_dir_) fs::remove_all(dir_, ec);
}

bool FileStore::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Written as a subtraction so the sum never overflows. With a maximum of 100 and 70 reserved, a
  // request for 40 fails because 70 > 100 - 40 = 60.
  if (bytes > max_bytes_ || reserved_bytes_ > max_bytes_ - bytes) return false;
  reserved_bytes_ += bytes;
  return true;
}

void FileStore::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped so that releasing more than is reserved leaves zero instead of wrapping round.
  reserved_bytes_ -= std::min(bytes, reserved_bytes_);
}

fs::path FileStore::new_file_path() const {
  return dir_ / (random_hex(16) + ".upload");
}

std::string FileStore::add(PushedFile file, Clock::time_point now) {
  std::string token = random_hex(32);
  std::lock_guard lock(mutex_);
  by_token_.emplace(token, Entry{std::move(file), now + ttl_});
  return token;
}

std::optional<ClaimedFile> FileStore::claim(const std::string& token) {
  PushedFile file;
  {
    std::lock_guard lock(mutex_);
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return std::nullopt;
    file = std::move(it->second.file);
    by_token_.erase(it);
    // The file leaves the store's accounting here, so its booking ends with it.
    reserved_bytes_ -= std::min(file.size, reserved_bytes_);
  }
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::error_code ec;
  // The name is unlinked whether or not the open succeeded. An open descriptor keeps the data
  // readable after the unlink, so each file can be fetched once only.
  fs::remove(file.path, ec);
  if (fd.get() < 0) return std::nullopt;
  return ClaimedFile{std::move(file), std::move(fd)};
}

std::vector<PushedFile> FileStore::expire(Clock::time_point now) {
  std::vector<PushedFile> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = by_token_.begin(); it != by_token_.end();) {
      if (it->second.expires_at > now) {
        ++it;
        continue;
      }
      reserved_bytes_ -= std::min(it->second.file.size, reserved_bytes_);
      gone.push_back(std::move(it->second.file));
      // Bookings are freed under the lock; the files themselves are removed after the lock is
      // released.
      it = by_token_.erase(it);
    }
  }
  std::error_code ec;
  for (const auto& f : gone) fs::remove(f.path, ec);
  return gone;
}

std::size_t FileStore::waiting() const {
  std::lock_guard lock(mutex_);
  return by_token_.size();
}

}  // namespace orvi::relay
