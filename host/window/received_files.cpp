/*
 * Lists the receive folder, keeps the newest regular, non-hidden files up to a limit, and formats
 * their sizes, times and names for display. request stores a folder as the one pending request,
 * and FolderLister's own thread takes it. That thread lists the folder without holding the lock
 * and hands the result to done_ on the same thread.
 */
#include "host/window/received_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "agent/platform/thread_name.h"
#include "common/c_handle.h"

namespace orvi::host {
namespace {

std::int64_t modified_ns(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool flagged_hidden(const struct stat& st) {
#if defined(UF_HIDDEN)
  return (st.st_flags & UF_HIDDEN) != 0;
#else
  (void)st;
  return false;
#endif
}

// order is the position in readdir's sequence, used to break ties between equal times.
struct Candidate {
  std::int64_t modified_ns;
  std::size_t order;
  std::string name;
  std::int64_t size;
};

// Newest first; the directory's order among equal times.
bool shown_before(const Candidate& a, const Candidate& b) {
  if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
  return a.order < b.order;
}

using DirHandle = c_ptr<DIR, ::closedir>;

}  // namespace

ReceivedFileListing list_received_files(const std::filesystem::path& folder, std::size_t limit) {
  std::error_code ignored;
  // Errors are ignored; if the folder still cannot be opened, the listing comes back empty with
  // total 0.
  std::filesystem::create_directories(folder, ignored);
  ReceivedFileListing listing;
  listing.folder = folder;
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return listing;
  // A heap whose top is the entry shown last, so that holding `limit` entries costs no more
  // than `limit` however large the folder is.
  std::vector<Candidate> kept;
  std::size_t order = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // Not following links means a symlink is examined as itself and dropped by the check below.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || flagged_hidden(st)) continue;
    ++listing.total;
    Candidate candidate{modified_ns(st), order++, std::string(name), std::int64_t(st.st_size)};
    // With shown_before as the ordering, the heap's top is the oldest kept file: with limit 2 and
    // times 5, 9, 7, the heap holds 9 and 5, then 7 replaces 5 because it would be shown first.
    if (kept.size() < limit) {
      kept.push_back(std::move(candidate));
      std::push_heap(kept.begin(), kept.end(), shown_before);
    } else if (limit > 0 && shown_before(candidate, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), shown_before);
      kept.back() = std::move(candidate);
      std::push_heap(kept.begin(), kept.end(), shown_before);
    }
  }
  // Sorting the heap by shown_before leaves the list newest first: 9, then 7.
  std::sort_heap(kept.begin(), kept.end(), shown_before);
  listing.newest.reserve(kept.size());
  for (Candidate& c : kept) {
    listing.newest.push_back({folder / c.name, std::move(c.name), c.size, c.modified_ns});
  }
  return listing;
}

bool is_regular_file_now(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string size_text(std::int64_t bytes) {
  if (bytes <= 0) return "0 KB";
  // Integer arithmetic, rounding half up: no locale can turn the point into a comma.
  const std::int64_t kb = std::max<std::int64_t>((bytes + 500) / 1000, 1);
  if (kb < 1000) return std::to_string(kb) + " KB";
  // Reached from 999'500 bytes on, which gives 10 tenths, shown as 1.0 MB.
  const std::int64_t tenths_mb = (bytes + 50'000) / 100'000;
  if (tenths_mb < 10'000) {
    return std::to_string(tenths_mb / 10) + "." + std::to_string(tenths_mb % 10) + " MB";
  }
  // 1'234'567'890 bytes give 123 hundredths, shown as 1.23 GB; 5 cents would show as .05.
  const std::int64_t hundredths_gb = (bytes + 5'000'000) / 10'000'000;
  const std::int64_t cents = hundredths_gb % 100;
  return std::to_string(hundredths_gb / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents) +
         " GB";
}

std::string time_text(std::int64_t modified_ns) {
  // Floor division, so that a time before the epoch still falls in its own minute.
  std::int64_t seconds = modified_ns / 1'000'000'000;
  // For -1 ns, division truncates to 0 and the negative remainder takes it to -1 s.
  if (modified_ns % 1'000'000'000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  ::tzset();
  std::tm local{};
  if (!::localtime_r(&t, &local)) return "";
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M", &local);
  return std::string(text.data(), n);
}

std::string detail_text(const ReceivedFile& file) {
  return size_text(file.size) + "  " + time_text(file.modified_ns);
}

std::string escape_bidi_controls(std::string_view name) {
  // U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069 in UTF-8.
  auto control = [](std::string_view rest) -> std::optional<std::pair<std::size_t, unsigned>> {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    if (rest.size() >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return {{2, 0x061C}};
    if (rest.size() < 3 || byte(0) != 0xE2) return std::nullopt;
    // For E2 80 8E, the low six bits of the two continuation bytes give 0x200E.
    const unsigned code = 0x2000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return std::nullopt;
    const bool bidi = code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                      (code >= 0x2066 && code <= 0x2069);
    if (!bidi) return std::nullopt;
    return {{3, code}};
  };
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (auto found = control(name.substr(i))) {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04X", found->second);
      out += escaped.data();
      i += found->first;
    } else {
      // Any other byte, valid UTF-8 or not, is copied unchanged.
      out += name[i++];
    }
  }
  return out;
}

FolderLister::FolderLister(std::size_t limit, Done done)
    : limit_(limit), done_(std::move(done)), thread_([this] { run(); }) {}

// The flag is set under the lock so a waiting run() sees it; join waits for a listing in progress
// and its done_ call to finish.
FolderLister::~FolderLister() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void FolderLister::request(std::filesystem::path folder) {
  {
    std::lock_guard lock(mutex_);
    // Replaces any request not yet taken, so several quick refreshes collapse into one listing.
    pending_ = std::move(folder);
  }
  cv_.notify_one();
}

void FolderLister::run() {
  set_thread_name("host::files");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    const std::filesystem::path folder = std::move(*pending_);
    pending_.reset();
    // Unlocked while listing, so request() and the destructor do not wait on the filesystem.
    lock.unlock();
    done_(list_received_files(folder, limit_));
    lock.lock();
  }
}

}  // namespace orvi::host
