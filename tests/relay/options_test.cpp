// Command line, environment fallbacks and the refusals at start-up; the program itself.

#include <csignal>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "relay/config.h"
#include "tests/relay/relay_client.h"
#include "tests/support/process.h"

namespace orvi::test {
namespace {

// Puts the program name in front as argv[0]. The pointers refer into `args`, which outlives the
// parse_options call.
relay::ParsedOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "orvi-relay");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return relay::parse_options(static_cast<int>(argv.size()), argv.data());
}

// Sets environment variables for one test and removes them again.
class ScopedEnv {
 public:
  // Overwrites any existing value. Only the name pointers are kept, so the names must outlive the
  // object, as string literals do.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      setenv(k, v, 1);
      names_.push_back(k);
    }
  }
  // Removes each variable rather than restoring an earlier value.
  ~ScopedEnv() {
    for (auto* k : names_) unsetenv(k);
  }

 private:
  std::vector<const char*> names_;
};

TEST(Options, DefaultsAreLoopbackPlainHttpOnPort8080) {
  auto p = parse({});
  ASSERT_FALSE(p.exit_code);
  EXPECT_EQ(p.config.listen_address, "127.0.0.1");
  EXPECT_EQ(p.config.port, 8080);
  EXPECT_FALSE(p.config.uses_tls());
  EXPECT_EQ(p.config.device_timeout, std::chrono::seconds(45));
  // 104857600 bytes is 100 × 1024 × 1024.
  EXPECT_EQ(p.config.max_file_bytes, 104857600u);
  EXPECT_EQ(p.config.transfer_ttl, std::chrono::minutes(10));
  EXPECT_EQ(relay::public_base_url(p.config, 8080), "http://127.0.0.1:8080");
}

TEST(Options, EnvironmentFillsInWhatTheCommandLineLeavesOut) {
  ScopedEnv env{{"ORVI_RELAY_PORT", "9001"},
                {"ORVI_RELAY_TURN", "turn:a.example,turn:b.example"},
                {"ORVI_RELAY_TURN_USERNAME", "u"},
                {"ORVI_RELAY_TURN_CREDENTIAL", "secret-from-env"},
                {"ORVI_RELAY_DEVICE_TIMEOUT", "1.5"}};
  // The port is set by both the environment and the command line; every other value comes only
  // from the environment.
  auto p = parse({"--port", "9002"});
  ASSERT_FALSE(p.exit_code);
  EXPECT_EQ(p.config.port, 9002) << "the command line wins";
  // A comma-separated TURN list is split into separate URLs.
  EXPECT_EQ(p.config.ice.turn_urls, (std::vector<std::string>{"turn:a.example", "turn:b.example"}));
  EXPECT_EQ(p.config.ice.turn_credential, "secret-from-env");
  // A fractional timeout in seconds is accepted: 1.5 becomes 1500 ms.
  EXPECT_EQ(p.config.device_timeout, std::chrono::milliseconds(1500));
}

TEST(Options, UnsafeOrIncompleteSettingsAreRefused) {
  // Each set must be refused with exit code 2. The sets cover: plain HTTP on a non-loopback
  // address, a proxy or TLS without a suitable public URL, half a TLS pair, TURN without
  // credentials, a zero lockout, Redis without a secret or with a short one, a Redis address
  // without a scheme, TLS in cluster mode, an instance id containing a space, an http cluster URL,
  // an unknown log level and an unknown option.
  const std::vector<std::string> refused[] = {
      {"--listen", "0.0.0.0"},
      {"--listen", "192.0.2.10"},
      {"--listen", "0.0.0.0", "--behind-tls-proxy"},  // needs --public-url
      {"--listen", "0.0.0.0", "--behind-tls-proxy", "--public-url", "http://relay.example.com"},
      {"--tls-cert", "/x/cert.pem"},
      {"--listen", "0.0.0.0", "--tls-cert", "c.pem", "--tls-key", "k.pem"},  // needs --public-url
      {"--turn", "turn:a.example"},  // TURN without credentials
      {"--lockout-after", "0"},
      {"--redis", "redis://127.0.0.1"},  // a cluster needs its shared secret
      {"--redis", "127.0.0.1:6379", "--cluster-secret", "sixteen chars ok"},
      {"--redis", "redis://h", "--cluster-secret", "too short"},
      {"--redis", "redis://h", "--cluster-secret", "sixteen chars ok", "--tls-cert", "c.pem",
       "--tls-key", "k.pem"},  // TLS ends at the cluster's balancer
      {"--redis", "redis://h", "--cluster-secret", "sixteen chars ok", "--instance-id", "R 1"},
      {"--redis", "redis://h", "--cluster-secret", "sixteen chars ok", "--cluster-url",
       "http://10.0.0.5:8080"},
      {"--log-level", "chatty"},
      {"--no-such-option"},
  };
  for (const auto& args : refused) {
    auto p = parse(args);
    // The first two arguments are printed so a failure shows which set was at fault.
    EXPECT_EQ(p.exit_code, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  const std::vector<std::string> accepted[] = {
      {"--listen", "::1"},
      {"--listen", "127.0.0.5"},
      {"--listen", "0.0.0.0", "--behind-tls-proxy", "--public-url", "https://relay.example.com/"},
      {"--listen", "0.0.0.0", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--public-url",
       "https://r.example"},
      {"--turn", "turn:a.example", "--turn-secret", "s"},
      {"--redis", "redis://h:6380/1", "--cluster-secret", "sixteen chars ok", "--instance-id",
       "r-1", "--cluster-url", "ws://10.0.0.5:8080"},
  };
  for (const auto& args : accepted) {
    auto p = parse(args);
    EXPECT_FALSE(p.exit_code) << args[0] << " " << args[1];
  }
  // The trailing slash of the given public URL is dropped. With no public URL, an IPv6 listen
  // address is bracketed in the base URL.
  EXPECT_EQ(relay::public_base_url(parse(accepted[2]).config, 8080), "https://relay.example.com");
  EXPECT_EQ(relay::public_base_url(parse(accepted[0]).config, 8080), "http://[::1]:8080");
}

TEST(Program, RefusesPlainHttpOnAPublicAddressWithAReason) {
  // The real binary prints a reason on stderr alongside exit code 2.
  auto r = run_process(ORVI_RELAY_BINARY, {"--listen", "0.0.0.0", "--port", "0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("refusing to serve plain HTTP on 0.0.0.0"), std::string::npos) << r.err;

  auto help = run_process(ORVI_RELAY_BINARY, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("ORVI_RELAY_TLS_CERT"), std::string::npos);
}

TEST(Program, ServesUntilTerminated) {
  // Port 0 lets the system pick a free port; the chosen one is read from the "listening on" log
  // line.
  ChildProcess relay(ORVI_RELAY_BINARY, {"--port", "0", "--log-level", "warn"});
  auto line = relay.wait_for_line("listening on", std::chrono::seconds(10));
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))")));
  EXPECT_EQ(http_request("GET", m[0].str() + "/healthz").body, "ok\n");
  relay.signal(SIGTERM);
  // SIGTERM must lead to a clean exit with status 0 within ten seconds.
  EXPECT_EQ(relay.wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace orvi::test
