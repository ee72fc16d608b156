#include "agent/stream/capture_worker.h"

namespace orvi {

void CaptureWorker::start(std::function<void()> body) {
  std::lock_guard lock(start_lock_);
  if (alive_) return;
  if (capture_thread_.joinable()) capture_thread_.join();  // ended; reap it
  alive_ = true;
  try {
    capture_thread_ = std::thread(std::move(body));
  } catch (...) {
    alive_ = false;
    throw;
  }
}

bool CaptureWorker::keep_running(const std::function<bool()>& wanted) {
  std::lock_guard lock(start_lock_);
  if (wanted()) return true;
  alive_ = false;
  return false;
}

void CaptureWorker::join() {
  std::thread worker;
  {
    std::lock_guard lock(start_lock_);
    worker = std::move(capture_thread_);
  }
  // Joined outside the lock: the worker takes it once more on its way out.
  if (worker.joinable()) worker.join();
}

}  // namespace orvi
