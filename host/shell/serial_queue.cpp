#include "host/shell/serial_queue.h"

#include "agent/platform/thread_name.h"

namespace orvi::host {

SerialQueue::SerialQueue(std::string label, std::string thread_name, std::size_t capacity)
    : label_(std::move(label)), capacity_(capacity), thread_name_(std::move(thread_name)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    if (closing_ || blocks_.size() >= capacity_) return false;
    blocks_.push_back(std::move(block));
  }
  cv_.notify_all();
  return true;
}

void SerialQueue::drain() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return blocks_.empty() && !running_block_; });
}

void SerialQueue::run() {
  set_thread_name(thread_name_.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !blocks_.empty(); });
    if (blocks_.empty()) return;
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    running_block_ = true;
    lock.unlock();
    block();
    block = nullptr;
    lock.lock();
    running_block_ = false;
    cv_.notify_all();
  }
}

}  // namespace orvi::host
