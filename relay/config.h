#pragma once
// Everything the relay can be told at start-up. Defaults are the production values; tests
// shorten the timings instead of waiting for them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvi::relay {

using std::chrono::milliseconds;

struct IceConfig {
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_username;
  // Long-term TURN password, handed as is to controllers and devices.
  std::string turn_credential;
  // Shared secret of a TURN server in REST mode: every session gets its own credential
  // that expires after turn_ttl instead of the long-term password.
  std::string turn_secret;
  std::chrono::seconds turn_ttl{3600};
};

struct LockoutPolicy {
  // Wrong codes tolerated before the first lock-out.
  int free_failures = 5;
  milliseconds initial_lockout{30'000};
  // Each further failure doubles the lock-out up to this. Once there, a patient attacker gets
  // one guess per max_lockout: four hours keep a six-digit code safe for over a century.
  milliseconds max_lockout{4 * 3'600'000};
  // A key is forgotten this long after its last lock-out ended (or its last failure, when it
  // was never locked). Far longer than one round of free failures and doublings, so waiting
  // to be forgotten gains an attacker less than guessing at the longest lock-out.
  milliseconds forget_after{24 * 3'600'000};
  // Wrong codes per minute over the whole relay before every further one locks its device and
  // address at once for max_lockout; 0: no such budget.
  int wrong_codes_per_minute = 10;
  // Bound on remembered keys, per kind (device IDs, client addresses), so address scans
  // cannot grow memory without limit nor push the device keys out.
  std::size_t max_tracked_keys = 100'000;
};

// Several relay instances behind one balancer, sharing devices, lock-outs and the wrong-code
// budget through Redis (relay/README.md, "Running a cluster").
struct ClusterConfig {
  // redis://[:password@]host[:port][/db]; empty: the relay works alone.
  std::string redis_url;
  // Shared by every instance: authenticates relay-to-relay hops and keys the code digests kept
  // in Redis. Never logged.
  std::string secret;
  // Where the other instances reach this one (ws://10.0.0.5:8080); the listening address when
  // empty.
  std::string internal_url;
  // This instance's name in Redis and in its tokens; random when empty.
  std::string instance_id;
  // How long a device's registration in Redis lasts without a heartbeat renewing it: one
  // heartbeat period (15 s) and a second for the heartbeat's own jitter.
  milliseconds device_lease{16'000};

  bool enabled() const { return !redis_url.empty(); }
};

struct RelayConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 8080;

  std::filesystem::path tls_cert_file;
  std::filesystem::path tls_key_file;
  // Plain HTTP on a public address is only allowed when a TLS proxy sits in front.
  bool behind_tls_proxy = false;
  // Proxies whose X-Forwarded-For is believed; everyone else is judged by its own address.
  std::vector<std::string> trusted_proxies;
  // Base address devices use to download pushed files (https://relay.example.com).
  // Derived from the listening address when empty.
  std::string public_url;

  std::filesystem::path web_root;
  // Where uploads wait for their download; a private temporary folder when empty.
  std::filesystem::path upload_dir;

  milliseconds device_timeout{45'000};
  milliseconds login_timeout{10'000};
  milliseconds controller_idle_timeout{60'000};
  LockoutPolicy lockout;
  // How long a device ID stays bound to its code after the device left: another code is
  // refused as device_id_in_use meanwhile. Three days cover a laptop asleep overnight or over
  // a weekend.
  milliseconds device_id_hold{72 * 3'600'000};
  // Bound on IDs held for devices that left.
  std::size_t max_held_device_ids = 100'000;

  std::size_t max_unacked_frames = 2;
  // A frame a controller never acknowledges stops counting after this long.
  milliseconds frame_ack_timeout{2'000};
  // A controller gets an unchanged picture again after this long, so that it can tell a still
  // screen from a stalled connection.
  milliseconds frame_keepalive{3'000};
  std::size_t max_controllers_per_device = 8;

  std::size_t controller_max_message_bytes = 64 * 1024;
  std::size_t device_max_message_bytes = 4 * 1024 * 1024;
  // Control messages waiting for a slow peer; past this the peer is disconnected.
  std::size_t max_queued_bytes = 4 * 1024 * 1024;

  std::uint64_t max_file_bytes = 104'857'600;
  milliseconds transfer_ttl{600'000};
  std::uint64_t max_stored_bytes = 2ull * 1024 * 1024 * 1024;
  milliseconds http_idle_timeout{30'000};

  IceConfig ice;
  ClusterConfig cluster;
  std::string log_level = "info";

  bool uses_tls() const { return !tls_cert_file.empty(); }
};

// Checks the combination of settings; returns an error text, or nothing when it is usable.
std::optional<std::string> validate(const RelayConfig& config);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

// The https (or, on loopback, http) base address that download URLs start with.
std::string public_base_url(const RelayConfig& config, std::uint16_t bound_port);

struct ParsedOptions {
  RelayConfig config;
  // Set when the program should exit at once (help, or a usage error) with this status.
  std::optional<int> exit_code;
};

// Command line with ORVI_RELAY_* environment fallbacks. Usage and errors go to stderr
// (help to stdout).
ParsedOptions parse_options(int argc, const char* const* argv);

}  // namespace orvi::relay
