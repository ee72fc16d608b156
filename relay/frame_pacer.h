#pragma once
// Frame pacing for one controller: at most `max_unacked` frames on their way to it. A viewer
// that draws slowly simply gets fewer frames; nothing piles up for it. Acknowledgements are
// cumulative, like the device's. A frame that is never acknowledged stops counting after
// `ack_timeout`, so a controller that lost track of one frame is not starved for good. A
// controller that goes on answering nothing (a page in the background, a phone that locked)
// has its frames written off later each time, the wait doubling up to kMaxAckTimeout: after
// a minute it costs a frame or two every half minute instead of one a second. Its next
// acknowledgement brings back the usual pace at once.
//
// Not thread-safe: used only on its controller's strand.

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace orvi::relay {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kMaxAckTimeout{30'000};

  FramePacer(std::size_t max_unacked, std::chrono::milliseconds ack_timeout)
      : max_unacked_(max_unacked), ack_timeout_(ack_timeout), wait_(ack_timeout) {}

  bool may_send(Clock::time_point now);
  void sent(std::uint64_t frame_id, Clock::time_point now);
  // The newest frame sent was never written: `frame_id` took its place in the connection's
  // queue, and takes its place here.
  void replace_newest(std::uint64_t frame_id, Clock::time_point now);
  // Applies an acknowledgement; returns the frame number it really covers (never beyond what
  // this controller was sent), 0 when it covers nothing new.
  std::uint64_t acknowledge(std::uint64_t frame_id);
  // The device behind the frames started counting afresh.
  void reset();
  std::size_t unacked() const { return in_flight_.size(); }

 private:
  std::size_t max_unacked_;
  std::chrono::milliseconds ack_timeout_;
  std::chrono::milliseconds wait_;  // the write-off time now: ack_timeout_, doubled per write-off
  std::deque<std::pair<std::uint64_t, Clock::time_point>> in_flight_;
  std::uint64_t highest_sent_ = 0;
  std::uint64_t highest_acked_ = 0;
};

}  // namespace orvi::relay
