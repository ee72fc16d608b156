#pragma once
// The received-files folder as the window lists it, without any widget: which entries count,
// their order, and the texts of a row. The listing runs on a worker of its own so that a huge
// folder never holds up the main thread.
//
// Threads:
//   main          requests listings, receives them (through the done callback's hop)
//   host::files   one per lister: lists the folder, one request at a time

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvi::host {

struct ReceivedFile {
  std::filesystem::path path;
  std::string name;
  std::int64_t size = 0;
  // Modification time, nanoseconds since the epoch.
  std::int64_t modified_ns = 0;
  bool operator==(const ReceivedFile&) const = default;
};

struct ReceivedFileListing {
  std::filesystem::path folder;
  // Every file that counts, even past the limit: it decides whether the empty label shows.
  std::size_t total = 0;
  // The newest ones, newest first; equal times keep the directory's order.
  std::vector<ReceivedFile> newest;
};

// Creates the folder (errors ignored), then lists its regular, non-hidden files as the entries
// themselves say (a symlink is never followed, whatever it points at). Keeps the newest `limit`.
ReceivedFileListing list_received_files(const std::filesystem::path& folder, std::size_t limit);

// Whether `path` is a regular file itself now, not a symlink to one.
bool is_regular_file_now(const std::filesystem::path& path);

// Decimal units, as the system's file sizes read: whole KB, MB with one decimal, GB with two.
// A non-empty file never reads as 0 KB.
std::string size_text(std::int64_t bytes);
// "yyyy-MM-dd HH:mm" in the local time zone.
std::string time_text(std::int64_t modified_ns);
// The text of a row's detail line: size, two spaces, time.
std::string detail_text(const ReceivedFile& file);
// Bidirectional controls (which can make "exe.txt" read as "txt.exe") shown as \uXXXX.
std::string escape_bidi_controls(std::string_view name);

// Lists on its own thread, one listing at a time; requests made while one runs fold into a
// single listing after it.
class FolderLister {
 public:
  // `done` runs on the worker thread.
  using Done = std::function<void(ReceivedFileListing)>;
  FolderLister(std::size_t limit, Done done);
  // Waits for a listing under way; drops one not yet started.
  ~FolderLister();
  FolderLister(const FolderLister&) = delete;
  FolderLister& operator=(const FolderLister&) = delete;

  // Any thread.
  void request(std::filesystem::path folder);

 private:
  void run();

  const std::size_t limit_;
  const Done done_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::filesystem::path> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvi::host
