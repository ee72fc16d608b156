#pragma once
// Who is connected: devices by ID with their controllers, controllers by session ID, upload
// tokens, and the routing between them. Like Beast's chat example, it never calls a session
// while holding its lock: it copies the targets under the lock and sends after unlocking.
// Sends are posts onto the target's strand, so one slow peer never holds up another.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/admission_guard.h"
#include "relay/config.h"
#include "relay/device_frame.h"
#include "relay/device_id_holds.h"
#include "relay/file_store.h"
#include "relay/log.h"
#include "relay/metrics.h"
#include "relay/protocol.h"
#include "relay/transport.h"

namespace orvi::relay {

class DeviceSession;
class ControllerSession;
class Cluster;

class SharedState {
 public:
  using Clock = std::chrono::steady_clock;

  SharedState(const RelayConfig& config, Metrics& metrics, AdmissionGuard& guard, FileStore& files,
              std::string public_base_url);

  const RelayConfig& config() const { return config_; }
  // A cluster instance keeps devices, lock-outs and the budget in Redis through `cluster`
  // (relay/cluster.h); set before any connection is accepted. Null: the relay works alone.
  void set_cluster(Cluster* cluster) { cluster_ = cluster; }
  Cluster* cluster() const { return cluster_; }
  // Known once the port is bound; set before any connection is accepted.
  void set_public_base_url(std::string url) { public_base_url_ = std::move(url); }
  Metrics& metrics() { return metrics_; }

  // ---- devices
  struct Registration {
    // unavailable: a cluster instance cannot reach Redis, so nothing can be checked.
    enum class Result {
      registered,
      replaced,
      id_in_use,
      locked_out,
      unavailable
    } result = Result::registered;
    std::chrono::milliseconds retry_after{0};
    // Controllers already waiting for this device: each gets a control-request again.
    std::vector<std::string> controller_sessions;
  };
  Registration register_device(const std::shared_ptr<DeviceSession>& device,
                               const std::string& device_id, const std::string& code,
                               const std::string& client_key, std::string status);
  void device_closed(const DeviceSession& device);
  // A status or heartbeat, already without the verification code, for every controller.
  void device_status(const DeviceSession& device, std::string status);
  // A frame for every controller; `as_binary` makes its binary form, called at most once and
  // only when a controller asked for binary frames and the frame is JSON.
  void device_frame(const DeviceSession& device, DeviceFrame frame,
                    const std::function<SharedText()>& as_binary);
  // A reply that names a controller session.
  void device_reply(const DeviceSession& device, const std::string& session_id, SharedText message);
  void device_transfer_status(const DeviceSession& device, const std::string& transfer_id,
                              bool final, SharedText message);

  // ---- controllers
  struct Admission {
    enum class Result {
      admitted,
      wrong_code,
      locked_out,
      device_offline,
      too_many,
      // A cluster instance that cannot reach Redis.
      unavailable,
      // The device is online at another instance of the cluster, reached at `remote_url`.
      remote
    } result = Result::admitted;
    std::chrono::milliseconds retry_after{0};
    std::string session_id;
    std::string upload_token;
    // The device's last status (without its code), or empty.
    std::string device_status;
    std::string remote_url;
  };
  // `via_hop`: the controller was carried here by another instance, which found its device
  // registered here; it is never sent on again.
  Admission admit_controller(const std::shared_ptr<ControllerSession>& controller,
                             const std::string& device_id, const std::string& code,
                             const std::string& client_key, bool via_hop = false);
  void controller_closed(const ControllerSession& controller);
  // A message from the controller, already stamped with its session ID, for its device.
  void controller_message(const ControllerSession& controller, SharedText message);
  // The controller's rtc-request: it is on WebRTC video from now on.
  void controller_rtc_requested(const ControllerSession& controller, SharedText message);
  // The controller's rtc-stopped: its device then asks for JPEG frames again for every
  // controller not on WebRTC.
  void controller_rtc_stopped(const ControllerSession& controller, SharedText message);
  void frame_acknowledged(const ControllerSession& controller, std::uint64_t frame_id);

  // ---- pushed files
  struct Uploader {
    std::string session_id;
    std::string device_id;
  };
  // The admitted, still connected controller that holds this upload token.
  std::optional<Uploader> uploader(const std::string& upload_token);
  enum class PushResult { sent, device_offline, session_gone };
  // Registers a finished upload and sends the device its "file-transfer"; fills in the
  // transfer ID.
  PushResult push_file(const std::string& upload_token, PushedFile& file);

  // Periodic: deletes expired uploads, forgets stale throttling entries and ID holds.
  void housekeeping(Clock::time_point now);

  // ---- cluster events (any thread)
  // The device's connection `connection` here was taken over through another instance.
  void device_replaced_elsewhere(const std::string& device_id, const std::string& connection);
  // Redis is back, perhaps empty: every device here registers again.
  void cluster_recovered();
  // What tokens of this instance start with: "{instance}." in a cluster, else nothing. Other
  // instances route uploads and downloads by it.
  std::string token_prefix() const;
  // Lets go of every session (shutdown).
  void clear();

  std::size_t device_count() const;

 private:
  struct DeviceEntry {
    std::shared_ptr<DeviceSession> session;
    CodeDigest code;
    // Names this connection's registration in the cluster.
    std::string connection;
    // Kept through replacements: the ID has been online all along.
    Clock::time_point online_since;
    std::string last_status;
    std::vector<std::shared_ptr<ControllerSession>> controllers;  // in admission order
    std::uint64_t last_ack = 0;
    std::unordered_map<std::string, std::string> transfers;  // transfer ID -> session ID
  };
  struct ControllerEntry {
    std::shared_ptr<ControllerSession> session;
    std::string device_id;
    std::string upload_token;
    // Asked for WebRTC video and has not stopped it.
    bool on_rtc = false;
  };

  DeviceEntry* current_entry(const DeviceSession& device);
  ControllerEntry* current_controller(const ControllerSession& controller);
  // Counts a wrong code (a controller's, or a registration's for a bound ID).
  AdmissionGuard::WrongCode wrong_code(const std::string& client_key, const std::string& device_id,
                                       Clock::time_point now);
  // Outside the lock: the one warning of a spell over the relay-wide budget.
  void warn_if_budget_ran_out(const AdmissionGuard::WrongCode& w) const;
  // Under the lock: the sessions of the device's controllers that are not on WebRTC.
  std::vector<std::string> controllers_off_rtc(const DeviceEntry& entry) const;
  // Outside the lock: one control-request for each of `sessions`, after an rtc-stopped. A
  // device stops relay capture for any WebRTC session and resumes it only when asked.
  static void resume_relay_capture(DeviceSession& device, const std::vector<std::string>& sessions,
                                   std::size_t count);
  Registration register_clustered(const std::shared_ptr<DeviceSession>& device,
                                  const std::string& device_id, const std::string& code,
                                  const std::string& client_key, std::string status);
  // Under the lock: the device's entry is made, or taken over by `device`.
  Registration install_device(const std::shared_ptr<DeviceSession>& device,
                              const std::string& device_id, const CodeDigest& code,
                              const std::string& connection, std::string status,
                              Clock::time_point now, std::shared_ptr<DeviceSession>& replaced,
                              std::vector<std::shared_ptr<ControllerSession>>& controllers);
  // Outside the lock: what a registration does once decided.
  void finish_registration(const std::shared_ptr<DeviceSession>& replaced,
                           const std::vector<std::shared_ptr<ControllerSession>>& controllers);
  Admission admit_clustered(const std::shared_ptr<ControllerSession>& controller,
                            const std::string& device_id, const std::string& code,
                            const std::string& client_key, bool via_hop);
  // Under the lock: admits the controller to its (local, checked) device.
  void join_device(const std::shared_ptr<ControllerSession>& controller,
                   const std::string& device_id, DeviceEntry& entry, Admission& out,
                   std::shared_ptr<DeviceSession>& device, std::size_t& count);
  // Outside the lock: a cluster wrong code, with the metrics and the warning of the budget.
  milliseconds cluster_wrong_code(const std::string& client_key, const std::string& device_id);
  // Outside the lock: the device's lease, renewed by its status and heartbeats.
  void renew_lease(const DeviceSession& device);

  // Under the lock.
  void hold_id(const std::string& device_id, const DeviceEntry& entry, Clock::time_point now);

  const RelayConfig& config_;
  Metrics& metrics_;
  AdmissionGuard& guard_;
  FileStore& files_;
  Cluster* cluster_ = nullptr;
  std::string public_base_url_;
  Logger log_{"relay.state"};
  Logger admission_log_{"relay.admission"};

  mutable std::mutex mutex_;
  std::unordered_map<std::string, DeviceEntry> devices_;
  std::unordered_map<std::string, ControllerEntry> controllers_;
  std::unordered_map<std::string, std::string> upload_tokens_;  // token -> session ID
  DeviceIdHolds holds_;
};

}  // namespace orvi::relay
