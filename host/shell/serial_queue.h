#pragma once
// A serial queue of our own: one named thread runs the queued blocks in order, one at a time.
// It is bounded: when `capacity` blocks wait already, a new one is dropped (and async says
// so), so a stuck consumer costs memory no more than the bound.
//
// A block may hold the last reference to the queue's owner (a weak pointer locked inside it),
// so the queue can be destroyed on its own thread. That thread cannot join itself: it is let
// go instead, drops whatever is still queued (its owner is gone) and ends on its own; its
// state lives as long as it does.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> blocks;
    bool running_block = false;
    bool closing = false;
  };
  static void run(const std::shared_ptr<State>& state, const std::string& thread_name);

  const std::string label_;
  const std::size_t capacity_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace orvi::host
