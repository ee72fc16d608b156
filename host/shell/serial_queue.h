#pragma once
// A serial queue of our own: one named thread runs the queued blocks in order, one at a time.
// It is bounded: when `capacity` blocks wait already, a new one is dropped (and async says
// so), so a stuck consumer costs memory no more than the bound.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvi::host {

class SerialQueue {
 public:
  // `label` names the queue (the bundle identifier plus a suffix); `thread_name` the thread
  // (at most 15 characters show).
  SerialQueue(std::string label, std::string thread_name, std::size_t capacity);
  // Runs the blocks already queued, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // False when the queue is full or closing: the block is dropped.
  bool async(std::function<void()> block);
  // Waits until every block queued before this call has run.
  void drain();

 private:
  void run();

  const std::string label_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  bool running_block_ = false;
  bool closing_ = false;
  std::thread thread_;
  std::string thread_name_;
};

}  // namespace orvi::host
