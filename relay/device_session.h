#pragma once
// A device (orvi-agent-helper) on /ws. Its first message must be "hello-device"; after that
// its status, frames and replies are handed to shared_state for its controllers. A device
// that says nothing for the device timeout is dropped.

#include <chrono>
#include <string>

#include "relay/session.h"

namespace orvi::relay {

class DeviceSession : public Session {
 public:
  DeviceSession(Strand strand, std::string peer_address, SharedState& state);

  void on_open() override;
  void on_text(std::string&& message) override;
  void on_binary(std::string&& message) override;
  void on_closed() override;

  // Any thread: another connection took this device over (through another instance of the
  // cluster): it is told "server-replaced" and leaves at once.
  void replaced();

  // Set once registered; fixed for the connection.
  const std::string& device_id() const { return device_id_; }

 private:
  void register_device(Json& hello);
  // `raw`: the message as it came; `image`: a frame's Base64 picture inside it, when
  // parse_device_message read around it.
  void handle(Json& message, SharedText raw, std::string_view image);
  void arm_silence_timer();
  void drop(std::uint16_t code, const std::string& reason);
  std::shared_ptr<DeviceSession> self();

  std::string device_id_;
  bool registered_ = false;
  bool gone_ = false;
  std::chrono::steady_clock::time_point last_seen_;
  boost::asio::steady_timer silence_timer_;
};

}  // namespace orvi::relay
