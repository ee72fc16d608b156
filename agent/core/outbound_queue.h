#pragma once
// The messages waiting for the WebSocket, bounded in bytes. Control messages keep their order
// and go out ahead of frames, so that a reply never waits behind more than the frame already
// being written; of frames only the newest waits, because on a link slower than the stream an
// older picture is worth nothing once a newer one exists.
//
// Not thread-safe: the client guards it with its own lock. Callbacks of the messages it hands
// back are for the caller to run, outside that lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace orvi {

// Told once whether the message went out whole (true) or never will (false), and handed the
// message's body back, so that its buffer can serve again.
using WriteOutcome = std::function<void(bool written, std::string body)>;

struct OutboundMessage {
  // One WebSocket message: payload, then body (a frame's picture, so that it is never copied
  // behind its header).
  std::string payload;
  std::string body;
  bool binary = false;
  bool frame = false;
  WriteOutcome on_written;

  std::size_t size() const { return payload.size() + body.size(); }
};

class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  struct Pushed {
    bool accepted = false;
    // The waiting frame that a newer one displaced.
    std::optional<OutboundMessage> displaced;
  };
  // Refuses a message that would take the queue past its bound; a frame counts the room of
  // the waiting frame it would displace as free.
  Pushed push(OutboundMessage message);

  // The next message to write: the oldest control message, else the waiting frame. Its bytes
  // stay counted until write_ended().
  std::optional<OutboundMessage> pop();
  void write_ended(std::size_t bytes);

  // Everything still waiting, so that the caller can tell each it will never go out.
  std::deque<OutboundMessage> take_all();

  // Waiting messages plus the one being written.
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  const std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<OutboundMessage> control_;
  std::optional<OutboundMessage> frame_;
};

}  // namespace orvi
