#pragma once
// This instance's share of a relay cluster: what all instances keep together in Redis.
//
// - Devices: "orvi:dev:{ID}" holds the device's code (a digest keyed by the cluster secret),
//   the instance and connection that hold it, and the lease's end. Heartbeats renew the lease;
//   a disconnect drops it and leaves the ID held (bound to its code) for the hold time; an
//   instance that dies leaves leases that run out within one lease.
// - Throttling: the lock-out books and the relay-wide wrong-code budget, updated by Lua
//   scripts so that guesses spread over instances count once, in Redis time.
// - Instances: "orvi:inst:{instance}" is the address of a live instance (renewed every second,
//   gone three seconds after the instance); "orvi:events:{instance}" tells it that one of its
//   devices was replaced through another instance.
// - Hops: a controller that reached another instance than its device's is carried to the
//   device's instance over an authenticated relay-to-relay WebSocket (hop_credential,
//   verify_hop).
//
// Redis unreachable: every call returns nothing (the caller refuses what needs Redis) and the
// background thread reconnects; the first failure and the recovery are logged once.
//
// Threads:
// | thread          | runs                                                             |
// |-----------------|------------------------------------------------------------------|
// | relay::io       | every call below but start/stop (blocking, short time limit)     |
// | relay::cluster  | the subscription to this instance's events, reconnecting         |
//
// Thread-safe: the command connection is kept under a lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "relay/admission_guard.h"
#include "relay/config.h"
#include "relay/log.h"
#include "relay/metrics.h"
#include "relay/redis_client.h"
#include "relay/secrets.h"

namespace orvi::relay {

class Cluster {
 public:
  // Throws std::invalid_argument for an unusable Redis address.
  Cluster(const RelayConfig& config, Metrics& metrics);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  struct Events {
    // On relay::cluster: a device of ours was taken over on another instance.
    std::function<void(std::string device_id, std::string connection)> replaced;
    // On relay::cluster: Redis is back after an outage (its data may be gone).
    std::function<void()> recovered;
  };
  // `internal_url`: where the other instances reach this one.
  void start(std::string internal_url, Events events);
  void stop();

  bool available() const { return available_; }
  const std::string& instance_id() const { return instance_; }
  // Periodic (io thread): keeps this instance's address in Redis.
  void heartbeat();

  // ---- throttling (nothing: Redis unreachable)
  std::optional<milliseconds> locked_for(const std::string& client_key,
                                         const std::string& device_key);
  std::optional<milliseconds> record_failure(const std::string& key);
  std::optional<AdmissionGuard::WrongCode> record_wrong_code(const std::string& client_key,
                                                             const std::string& device_key);

  // ---- devices
  struct Claim {
    // false: the ID is bound to another code.
    bool registered = false;
    // The instance and connection that held the ID until now, if its lease was running.
    std::string previous_instance;
    std::string previous_connection;
  };
  std::optional<Claim> claim_device(const std::string& device_id, const CodeDigest& code,
                                    const std::string& connection);
  enum class Renewal { renewed, lost, missing };
  std::optional<Renewal> renew_device(const std::string& device_id, const std::string& connection);
  void release_device(const std::string& device_id, const std::string& connection);
  // Tells `instance` that `device_id`'s connection `connection` there was replaced.
  void tell_replaced(const std::string& instance, const std::string& device_id,
                     const std::string& connection);

  struct Location {
    enum class State { online, held, unknown } state = State::unknown;
    std::string instance;
    std::string url;  // ws://… of the instance
  };
  std::optional<Location> locate(const std::string& device_id);
  // The address of a live instance.
  std::optional<std::string> instance_url(const std::string& instance);

  // ---- hops: the header value that vouches for a controller's address on `path`, and its
  // check (the address, when the credential is good and fresh).
  static constexpr const char* HOP_HEADER = "X-Orvi-Cluster-Hop";
  std::string hop_credential(const std::string& client_address, std::string_view path) const;
  std::optional<std::string> verify_hop(std::string_view credential, std::string_view path) const;

 private:
  // Runs `f` on the command connection; nothing when Redis is unreachable.
  template <class F>
  auto with_redis(F&& f) -> std::optional<decltype(f(std::declval<RedisConnection&>()))>;
  void went_down(const std::string& error);
  void subscriber_loop();
  bool reconnect_commands();
  std::vector<std::string> policy_args() const;

  const RelayConfig& config_;
  Metrics& metrics_;
  RedisAddress address_;
  std::string instance_;
  std::string hop_key_;
  std::string internal_url_;
  Events events_;
  Logger log_{"relay.cluster"};

  std::mutex mutex_;  // the command connection
  std::unique_ptr<RedisConnection> redis_;
  std::atomic<bool> available_{false};
  std::chrono::steady_clock::time_point last_heartbeat_{};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvi::relay
