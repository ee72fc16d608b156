#pragma once
// File reception: a controller pushes a file through a download URL named by the relay. The
// engine's part (start_file_transfer, receive_file_transfer, send_file_transfer_status) lives in
// files/file_transfer.cpp; the download in files/file_download.cpp; naming in files/file_names.cpp.
//
// Threads:
// | thread            | runs                                                          |
// |-------------------|---------------------------------------------------------------|
// | connection thread | start_file_transfer: "downloading" status, starts the worker  |
// | agent::file       | one per transfer: download, checks, rename, marker, status    |

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orvi {

inline constexpr std::int64_t MAX_FILE_TRANSFER_BYTES = 104857600;
inline constexpr const char* FILE_RECEIVED_MARKER = "__ORVI_FILE_RECEIVED__";

// The transfer workers of one engine. Destroying the group cancels the downloads still running
// and waits for their threads, so no worker outlives the engine it reports to.
class FileTransferWorkers {
 public:
  FileTransferWorkers() = default;
  ~FileTransferWorkers();
  FileTransferWorkers(const FileTransferWorkers&) = delete;
  FileTransferWorkers& operator=(const FileTransferWorkers&) = delete;

  // Runs `work` on a thread of its own and reaps the threads that have ended. Throws
  // std::system_error when no thread can be started.
  void start(std::function<void()> work);
  // Set once the group is being destroyed; downloads poll it.
  const std::atomic<bool>& cancelled() const { return cancelled_; }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::mutex lock_;
  // A list, so that a worker's `finished` flag stays where its thread writes it.
  std::list<Worker> workers_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace orvi
