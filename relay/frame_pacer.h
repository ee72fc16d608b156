#pragma once
// Frame pacing for one controller: at most `max_unacked` frames on their way to it. A viewer
// that draws slowly simply gets fewer frames; nothing piles up for it. Acknowledgements are
// cumulative, like the device's. A frame that is never acknowledged stops counting after
// `ack_timeout`, so a controller that lost track of one frame is not starved for good.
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

  FramePacer(std::size_t max_unacked, std::chrono::milliseconds ack_timeout)
      : max_unacked_(max_unacked), ack_timeout_(ack_timeout) {}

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
  std::deque<std::pair<std::uint64_t, Clock::time_point>> in_flight_;
  std::uint64_t highest_sent_ = 0;
  std::uint64_t highest_acked_ = 0;
};

}  // namespace orvi::relay
