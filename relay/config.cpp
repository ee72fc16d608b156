/*
 * Turns the command line and the environment into a RelayConfig and checks it. parse_options binds
 * each option through CLI11, so each can also be read from its ORVI_RELAY_* variable. It reads
 * durations as seconds in doubles and converts them to milliseconds after parsing. It then runs
 * validate(), which returns a message for the first rule the settings break. public_base_url gives
 * the base address devices fetch files from, and is_loopback_host tells whether a listening
 * address is loopback.
 */
#include "relay/config.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <iostream>

namespace orvi::relay {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string bracket_if_ipv6(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

bool is_wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// Host part of an http(s) URL, lower case, without brackets; empty when there is none.
std::string url_host(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return {};
    return lower(rest.substr(1, close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

milliseconds seconds_to_ms(double s) {
  // Truncates toward zero: 2.5 s becomes 2500 ms, and anything below 0.001 s becomes 0 ms.
  return milliseconds(static_cast<long long>(s * 1000.0));
}

}  // namespace

bool is_loopback_host(const std::string& raw) {
  std::string host = lower(raw);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

std::optional<std::string> validate(const RelayConfig& c) {
  // Either both TLS files are given or neither is.
  if (c.tls_cert_file.empty() != c.tls_key_file.empty()) {
    return "TLS needs both --tls-cert and --tls-key";
  }
  // Plain HTTP is allowed only on a loopback address, or when a TLS proxy is declared in front of
  // the relay.
  if (!c.uses_tls() && !c.behind_tls_proxy && !is_loopback_host(c.listen_address)) {
    return "refusing to serve plain HTTP on " + c.listen_address +
           ": give --tls-cert and --tls-key, or --behind-tls-proxy when a TLS proxy in front "
           "of the relay terminates the connections";
  }
  if (c.behind_tls_proxy && c.public_url.empty()) {
    return "--public-url is required behind a TLS proxy (the https address devices reach)";
  }
  if (c.uses_tls() && c.public_url.empty() && is_wildcard(c.listen_address)) {
    return "--public-url is required when TLS listens on every address";
  }
  if (!c.public_url.empty()) {
    // Everything before "://" is taken as the scheme; with no "://" at all, url_host returns empty
    // and the check below fails.
    const std::string scheme = lower(c.public_url.substr(0, c.public_url.find("://")));
    const std::string host = url_host(c.public_url);
    if (host.empty() || (scheme != "https" && scheme != "http")) {
      return "--public-url must be an http(s) address with a host";
    }
    // Devices fetch pushed files only over https, or plain http from this very machine.
    if (scheme == "http" && host != "127.0.0.1" && host != "::1" && host != "localhost") {
      return "--public-url must use https unless it names 127.0.0.1, ::1 or localhost";
    }
  }
  // TURN servers need either a REST secret or a complete user name and password pair.
  if (!c.ice.turn_urls.empty() && c.ice.turn_secret.empty() &&
      (c.ice.turn_username.empty() || c.ice.turn_credential.empty())) {
    return "TURN servers need --turn-secret, or --turn-username with --turn-credential";
  }
  if (c.lockout.free_failures < 1) return "--lockout-after must be at least 1";
  // Example: --lockout-initial 30 with --lockout-max 20 fails, and so does an initial lock-out
  // below 0.001 s, which seconds_to_ms turns into 0.
  if (c.lockout.initial_lockout.count() <= 0 || c.lockout.max_lockout < c.lockout.initial_lockout) {
    return "--lockout-initial must be positive and not above --lockout-max";
  }
  // Zero passes: a wrong-code budget of 0 means no budget, and a forget or hold time of 0 is
  // accepted too.
  if (c.lockout.forget_after.count() < 0 || c.lockout.wrong_codes_per_minute < 0 ||
      c.device_id_hold.count() < 0) {
    return "--lockout-forget, --wrong-code-budget and --device-id-hold cannot be negative";
  }
  if (c.max_unacked_frames < 1) return "at least one unacknowledged frame must be allowed";
  if (c.cluster.enabled()) {
    if (c.cluster.redis_url.rfind("redis://", 0) != 0) {
      return "--redis must be a redis://[:password@]host[:port][/db] address";
    }
    // size() counts bytes, so the minimum is 16 ASCII characters.
    if (c.cluster.secret.size() < 16) {
      return "--redis needs --cluster-secret (ORVI_RELAY_CLUSTER_SECRET) of at least 16 "
             "characters, the same on every instance";
    }
    // Cluster instances take plain connections from a balancer that terminates TLS, so their own
    // certificates are refused.
    if (c.uses_tls()) {
      return "a cluster runs behind a balancer that terminates TLS: use --behind-tls-proxy "
             "instead of --tls-cert";
    }
    const auto& id = c.cluster.instance_id;
    // An empty ID passes this check; the option's help gives a random name as the default.
    if (id.size() > 32 || !std::all_of(id.begin(), id.end(), [](unsigned char ch) {
          return std::islower(ch) || std::isdigit(ch) || ch == '-';
        })) {
      return "--instance-id takes up to 32 lower-case letters, digits and dashes";
    }
    // An empty cluster URL passes; the option's help names the listening address as the default.
    if (!c.cluster.internal_url.empty() && c.cluster.internal_url.rfind("ws://", 0) != 0) {
      return "--cluster-url must be a ws://host:port address";
    }
    // Example: the default 16 s lease becomes 16000 ms and passes; 0.5 s becomes 500 ms and fails.
    if (c.cluster.device_lease < milliseconds(1000)) return "--device-lease must be at least 1 s";
  }
  if (c.max_file_bytes < 1) return "the file size limit must be positive";
  return std::nullopt;
}

std::string public_base_url(const RelayConfig& c, std::uint16_t bound_port) {
  if (!c.public_url.empty()) {
    std::string url = c.public_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  std::string host = is_wildcard(c.listen_address) ? "127.0.0.1" : c.listen_address;
  return std::string(c.uses_tls() ? "https" : "http") + "://" + bracket_if_ipv6(host) + ":" +
         std::to_string(bound_port);
}

ParsedOptions parse_options(int argc, const char* const* argv) {
  ParsedOptions out;
  RelayConfig& c = out.config;
  // The build-time default is set before parsing, so a given option or variable replaces it.
  c.web_root = ORVI_RELAY_DEFAULT_WEB_ROOT;

  CLI::App app{
      "orvi-relay: relay server between ORVI Farsee devices and their web controllers.\n"
      "Every option can also be set through the environment variable named after it.\n"
      "Prefer the environment for secrets: command lines are visible to other users.",
      "orvi-relay"};
  // Makes the help show each option's starting value.
  app.option_defaults()->always_capture_default();

  // Durations are read as seconds in doubles and converted after parsing, because RelayConfig
  // holds milliseconds.
  double device_timeout_s = 45, login_timeout_s = 10, lockout_initial_s = 30,
         lockout_max_s = 4 * 3600, lockout_forget_s = 24 * 3600, id_hold_s = 72 * 3600,
         transfer_ttl_s = 600, device_lease_s = 16;
  long long turn_ttl_s = 3600;

  app.add_option("--listen", c.listen_address, "Address to listen on")
      ->envname("ORVI_RELAY_LISTEN");
  app.add_option("--port", c.port, "TCP port (0 picks a free one)")->envname("ORVI_RELAY_PORT");
  app.add_option("--tls-cert", c.tls_cert_file, "PEM certificate chain: serve HTTPS/WSS")
      ->envname("ORVI_RELAY_TLS_CERT");
  app.add_option("--tls-key", c.tls_key_file, "PEM private key of --tls-cert")
      ->envname("ORVI_RELAY_TLS_KEY");
  app.add_flag("--behind-tls-proxy", c.behind_tls_proxy,
               "A TLS proxy terminates connections: allow plain HTTP on any address")
      ->envname("ORVI_RELAY_BEHIND_TLS_PROXY");
  app.add_option("--trusted-proxy", c.trusted_proxies,
                 "Proxy address whose X-Forwarded-For names the client (repeatable, or "
                 "comma-separated)")
      ->envname("ORVI_RELAY_TRUSTED_PROXIES")
      ->delimiter(',');
  app.add_option("--public-url", c.public_url,
                 "Base address devices download pushed files from (https://relay.example.com)")
      ->envname("ORVI_RELAY_PUBLIC_URL");
  app.add_option("--web-root", c.web_root, "Folder of the web controller's files")
      ->envname("ORVI_RELAY_WEB_ROOT");
  app.add_option("--upload-dir", c.upload_dir,
                 "Folder for pushed files until they are fetched (default: private temp folder)")
      ->envname("ORVI_RELAY_UPLOAD_DIR");
  app.add_option("--max-stored-bytes", c.max_stored_bytes,
                 "Upper bound of pushed files waiting for download, in bytes")
      ->envname("ORVI_RELAY_MAX_STORED_BYTES");
  app.add_option("--device-timeout", device_timeout_s,
                 "Seconds of silence before a device is dropped")
      ->envname("ORVI_RELAY_DEVICE_TIMEOUT");
  app.add_option("--login-timeout", login_timeout_s,
                 "Seconds a new connection has to introduce itself")
      ->envname("ORVI_RELAY_LOGIN_TIMEOUT");
  app.add_option("--lockout-after", c.lockout.free_failures,
                 "Wrong verification codes per device and per client address before lock-out")
      ->envname("ORVI_RELAY_LOCKOUT_AFTER");
  app.add_option("--lockout-initial", lockout_initial_s,
                 "First lock-out in seconds; doubles after each further failure")
      ->envname("ORVI_RELAY_LOCKOUT_INITIAL");
  app.add_option("--lockout-max", lockout_max_s, "Longest lock-out in seconds")
      ->envname("ORVI_RELAY_LOCKOUT_MAX");
  app.add_option("--lockout-forget", lockout_forget_s,
                 "Seconds after its last lock-out before a device or address starts afresh")
      ->envname("ORVI_RELAY_LOCKOUT_FORGET");
  app.add_option("--wrong-code-budget", c.lockout.wrong_codes_per_minute,
                 "Wrong codes per minute over the whole relay before each further one locks "
                 "its device and address for --lockout-max (0: no budget)")
      ->envname("ORVI_RELAY_WRONG_CODE_BUDGET");
  app.add_option("--device-id-hold", id_hold_s,
                 "Seconds a device ID stays bound to its code after the device left")
      ->envname("ORVI_RELAY_DEVICE_ID_HOLD");
  app.add_option("--transfer-ttl", transfer_ttl_s, "Seconds a pushed file waits for its download")
      ->envname("ORVI_RELAY_TRANSFER_TTL");
  app.add_option("--max-controllers", c.max_controllers_per_device, "Controllers per device")
      ->envname("ORVI_RELAY_MAX_CONTROLLERS");
  app.add_option("--stun", c.ice.stun_urls, "STUN server URL (repeatable, or comma-separated)")
      ->envname("ORVI_RELAY_STUN")
      ->delimiter(',');
  app.add_option("--turn", c.ice.turn_urls, "TURN server URL (repeatable, or comma-separated)")
      ->envname("ORVI_RELAY_TURN")
      ->delimiter(',');
  app.add_option("--turn-username", c.ice.turn_username, "TURN user name (long-term credentials)")
      ->envname("ORVI_RELAY_TURN_USERNAME");
  app.add_option("--turn-credential", c.ice.turn_credential,
                 "TURN password (long-term credentials; prefer the environment variable)")
      ->envname("ORVI_RELAY_TURN_CREDENTIAL");
  app.add_option("--turn-secret", c.ice.turn_secret,
                 "TURN REST shared secret: per-session credentials instead of a password")
      ->envname("ORVI_RELAY_TURN_SECRET");
  app.add_option("--turn-ttl", turn_ttl_s, "Lifetime of per-session TURN credentials in seconds")
      ->envname("ORVI_RELAY_TURN_TTL");
  app.add_option("--redis", c.cluster.redis_url,
                 "Redis of a relay cluster, redis://[:password@]host[:port][/db] (prefer the "
                 "environment variable when it holds a password); without it the relay works "
                 "alone")
      ->envname("ORVI_RELAY_REDIS");
  app.add_option("--cluster-secret", c.cluster.secret,
                 "Secret shared by the instances of a cluster (prefer the environment variable)")
      ->envname("ORVI_RELAY_CLUSTER_SECRET");
  app.add_option("--cluster-url", c.cluster.internal_url,
                 "Address the other instances reach this one at (ws://host:port; default: the "
                 "listening address)")
      ->envname("ORVI_RELAY_CLUSTER_URL");
  app.add_option("--instance-id", c.cluster.instance_id,
                 "Name of this instance in the cluster (default: random)")
      ->envname("ORVI_RELAY_INSTANCE_ID");
  app.add_option("--device-lease", device_lease_s,
                 "Seconds a device's registration in Redis outlives its last heartbeat")
      ->envname("ORVI_RELAY_DEVICE_LEASE");
  app.add_option("--log-level", c.log_level, "debug, info, warn or error")
      ->envname("ORVI_RELAY_LOG_LEVEL")
      ->check(CLI::IsMember({"debug", "info", "warn", "error"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    out.exit_code = app.exit(e);
    return out;
  } catch (const CLI::ParseError& e) {
    // Any other parse error exits with code 2 without running validate().
    std::cerr << "orvi-relay: " << e.what() << "\n"
              << "Run with --help for usage.\n";
    out.exit_code = 2;
    return out;
  }

  c.device_timeout = seconds_to_ms(device_timeout_s);
  c.login_timeout = seconds_to_ms(login_timeout_s);
  c.lockout.initial_lockout = seconds_to_ms(lockout_initial_s);
  c.lockout.max_lockout = seconds_to_ms(lockout_max_s);
  c.lockout.forget_after = seconds_to_ms(lockout_forget_s);
  c.device_id_hold = seconds_to_ms(id_hold_s);
  c.transfer_ttl = seconds_to_ms(transfer_ttl_s);
  // Only the TURN lifetime is read as whole seconds, through an integer.
  c.ice.turn_ttl = std::chrono::seconds(turn_ttl_s);
  c.cluster.device_lease = seconds_to_ms(device_lease_s);

  // A rule broken after a successful parse also sets exit code 2; the filled config is still
  // returned with it.
  if (auto error = validate(c)) {
    std::cerr << "orvi-relay: " << *error << "\n";
    out.exit_code = 2;
  }
  return out;
}

}  // namespace orvi::relay
