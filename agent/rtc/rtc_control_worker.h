#pragma once
// The worker that carries out input from WebRTC control channels (agent::rtc-ctl): one
// command at a time, in arrival order, off the WebRTC loop, so that a five-second swipe holds
// up neither signalling nor any session's frames. Bounded like the relay's input queue: when
// full, a new command is dropped and the stack's thread that delivered it never waits.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvi {

inline constexpr std::size_t RTC_CONTROL_QUEUE_CAPACITY = 512;

class RtcControlWorker {
 public:
  explicit RtcControlWorker(std::size_t capacity = RTC_CONTROL_QUEUE_CAPACITY);
  // Drops what is still queued and joins the thread (after the command it is carrying out).
  ~RtcControlWorker();
  RtcControlWorker(const RtcControlWorker&) = delete;
  RtcControlWorker& operator=(const RtcControlWorker&) = delete;

  // False (and `work` dropped) when the queue is full or the worker is ending.
  bool push(std::function<void()> work);

 private:
  void run();

  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace orvi
