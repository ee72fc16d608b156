#pragma once
// A controller (the web page) on /controller. Its first message names a device and its
// verification code; once admitted, it may send input and WebRTC signalling to that device
// only, always under the session ID the relay gave it, and it receives the device's status,
// frames and the replies addressed to its session. Frames are paced per controller.

#include <cstdint>
#include <optional>
#include <string>

#include "relay/cluster_link.h"
#include "relay/device_frame.h"
#include "relay/frame_pacer.h"
#include "relay/session.h"

namespace orvi::relay {

class ControllerSession : public Session {
 public:
  // `via_hop`: carried here from another instance of the cluster (cluster_link.h), which
  // vouched for `peer_address`.
  ControllerSession(Strand strand, std::string peer_address, SharedState& state,
                    bool via_hop = false);

  void on_open() override;
  void on_text(std::string&& message) override;
  void on_binary(std::string&& message) override;
  void on_closed() override;
  void on_frame_written(FrameClock::time_point received) override;

  // Any thread: one frame of its device, sent only if this controller is keeping up and its
  // picture differs from the last one sent (or a keep-alive is due).
  void offer_frame(SharedFrame frame);
  // Any thread: its device reconnected and numbers frames afresh.
  void restart_pacing();

  // Fixed once admitted.
  const std::string& session_id() const { return session_id_; }
  // By SharedState, under its lock, before any other thread can find this controller: others
  // read the session ID under that lock while the controller's own thread goes on.
  void set_session_id(std::string session_id) { session_id_ = std::move(session_id); }
  const std::string& device_id() const { return device_id_; }
  // Extensions the controller asked for in its hello-controller (relay/README.md).
  bool wants_binary_frames() const { return binary_frames_; }

 private:
  void login(std::string_view message);
  void refuse(std::string_view reason, std::string_view text, std::int64_t retry_after_ms = 0);
  void send_error(std::string_view error, std::string_view type = {});
  // The device is at another instance: from now on this session only carries messages
  // between the controller and that instance, which decides everything.
  void hop(std::string_view hello, const std::string& url);
  void on_hop_message(std::string&& message, bool binary);
  void on_hop_closed(std::uint16_t code, std::string reason);
  std::shared_ptr<ControllerSession> self();

  bool admitted_ = false;
  bool gone_ = false;
  const bool via_hop_;
  std::shared_ptr<ClusterLink> hop_;
  // The other instance admitted the controller.
  bool hop_admitted_ = false;
  std::string session_id_;
  std::string device_id_;
  bool binary_frames_ = false;
  bool early_frames_ = false;
  FramePacer pacer_;
  // The picture of the newest frame handed to the connection, and when.
  std::optional<std::uint64_t> last_picture_;
  FrameClock::time_point last_picture_at_;
};

}  // namespace orvi::relay
