#include "host/shell/serial_queue.h"

#include "agent/platform/thread_name.h"

namespace orvi::host {

SerialQueue::SerialQueue(std::string label, std::string thread_name, std::size_t capacity)
    : label_(std::move(label)), capacity_(capacity) {
  thread_ = std::thread([state = state_, name = std::move(thread_name)] { run(state, name); });
}

SerialQueue::~SerialQueue() {
  const bool on_own_thread = thread_.get_id() == std::this_thread::get_id();
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    if (on_own_thread) state_->blocks.clear();
  }
  state_->cv.notify_all();
  if (on_own_thread) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing || state_->blocks.size() >= capacity_) return false;
    state_->blocks.push_back(std::move(block));
  }
  state_->cv.notify_all();
  return true;
}

void SerialQueue::drain() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->blocks.empty() && !state_->running_block; });
}

void SerialQueue::run(const std::shared_ptr<State>& state, const std::string& thread_name) {
  set_thread_name(thread_name.c_str());
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return state->closing || !state->blocks.empty(); });
    if (state->blocks.empty()) return;
    auto block = std::move(state->blocks.front());
    state->blocks.pop_front();
    state->running_block = true;
    lock.unlock();
    block();
    // Destroying the block may destroy the queue itself (see the header); only `state` is
    // touched after this.
    block = nullptr;
    lock.lock();
    state->running_block = false;
    state->cv.notify_all();
  }
}

}  // namespace orvi::host
