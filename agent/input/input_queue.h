#pragma once
// Input commands waiting for the input worker. Bounded: when it is full a new command is
// dropped, so a flood of input can never grow memory or delay the connection thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvi {

inline constexpr std::size_t INPUT_QUEUE_CAPACITY = 512;

class InputQueue {
 public:
  explicit InputQueue(std::size_t capacity = INPUT_QUEUE_CAPACITY) : capacity_(capacity) {}

  // False (and the command dropped) when the queue is full or closed. Never waits.
  bool push(nlohmann::json command) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(command));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for the next command; std::nullopt once the queue is closed.
  std::optional<nlohmann::json> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    nlohmann::json command = std::move(items_.front());
    items_.pop_front();
    return command;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<nlohmann::json> items_;
  bool closed_ = false;
};

}  // namespace orvi
