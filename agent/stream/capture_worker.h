#pragma once
// The one capture worker thread of an engine (agent::capture), relay or bridge mode alike: a
// new one starts only once the previous one has ended.
//
// Lock: start_lock_ makes "is a worker alive? if not, start one" a single step, and the
// worker's decision to end (keep_running) the matching step on its side; it is held for neither
// the grab nor a send, and no other lock is taken inside it.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace orvi {

class CaptureWorker {
 public:
  CaptureWorker() = default;
  ~CaptureWorker() { join(); }
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  // Runs `body` on a new thread unless a worker is alive (the running one takes up the
  // request). Reaps a worker that has ended. Throws std::system_error when no thread starts.
  void start(std::function<void()> body);
  // Asked by the worker between two grab contexts: true to go on when `wanted` says so under
  // the start lock, else the worker is marked ended and must return. A request made while
  // the worker was on its way out is seen here rather than lost to a worker that looked
  // alive to start().
  bool keep_running(const std::function<bool()>& wanted);
  // Waits for the worker, if any. Not from the worker itself.
  void join();
  bool alive() const { return alive_; }

 private:
  std::mutex start_lock_;
  std::thread capture_thread_;
  std::atomic<bool> alive_{false};
};

}  // namespace orvi
