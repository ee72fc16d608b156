#pragma once
// What a peer's logic (a Session) sees of its WebSocket connection. Implemented by
// WebSocketTransport (websocket_transport.cpp) for plain and TLS streams. Every call is made
// on the connection's strand.

#include <chrono>
#include <cstdint>
#include <string>

#include "relay/protocol.h"

namespace orvi::relay {

using FrameClock = std::chrono::steady_clock;

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues a control message. A peer that lets too much pile up is disconnected.
  virtual void send(SharedText message) = 0;
  // Queues a frame; false when the connection is closing. Frames never queue behind each
  // other: a frame still waiting to be written is replaced by the newer one, so a slow peer
  // gets the newest picture, never a stale one. `received` is when the relay read the frame
  // off its device; the session hears of it again once it is written.
  virtual bool send_frame(SharedText frame, bool binary, FrameClock::time_point received) = 0;
  // Whether a frame handed to send_frame still waits to be written: the next one replaces it.
  virtual bool frame_waiting() const = 0;
  // Sends what is queued (frames excepted), then a close frame with this code and reason.
  virtual void close(std::uint16_t code, const std::string& reason) = 0;
};

// WebSocket close codes the relay uses.
inline constexpr std::uint16_t CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
inline constexpr std::uint16_t CLOSE_UNSUPPORTED_DATA = 1003;
inline constexpr std::uint16_t CLOSE_POLICY = 1008;
inline constexpr std::uint16_t CLOSE_TOO_BIG = 1009;
inline constexpr std::uint16_t CLOSE_TRY_AGAIN_LATER = 1013;

}  // namespace orvi::relay
