/*
 * Starts and stops a small cluster of external processes for the relay tests: a redis-server,
 * several relay binaries sharing it, and an haproxy balancer in front of them. start_cluster
 * brings them up in that order. Redis comes first, then each relay gets redis's url and the
 * balancer's address as its public URL, and last the balancer is built over the ports the relays
 * report once listening. TearDown takes them down in reverse. SetUp skips the test when either
 * program cannot be found. device_at and controller_at open websocket clients against one chosen
 * relay or any URL.
 */
#include "tests/relay/cluster_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/relay/relay_fixture.h"

namespace orvi::test {

// Tries each PATH entry in order, or "/usr/bin:/bin" when PATH is unset. It then tries /usr/sbin
// and /usr/bin, which PATH may lack, and returns the first executable match.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  for (const char* dir : {"/usr/sbin", "/usr/bin"}) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Binding to port 0 on loopback makes the kernel pick a free port. getsockname reads that port
// back, and the socket is closed so the caller can hand the port to redis-server or haproxy.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- Redis

RedisServer::RedisServer(std::filesystem::path dir) : dir_(std::move(dir)), port_(free_port()) {}

// Redis runs on loopback only, with no snapshots or append-only file, and logs into dir_. The loop
// pings for up to 10 seconds, and a RedisError counts as "not up yet".
void RedisServer::start() {
  process_ = std::make_unique<ChildProcess>(
      *find_program("redis-server"),
      std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", dir_.string(), "--logfile",
                               (dir_ / "redis.log").string()});
  ASSERT_TRUE(eventually(
      [&] {
        try {
          return connect()->command({"PING"}).str == "PONG";
        } catch (const relay::RedisError&) {
          return false;
        }
      },
      10s))
      << "redis-server did not start on port " << port_;
}

// Safe to call twice: the null check makes a second stop, for example from TearDown, do nothing.
void RedisServer::stop() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(10s);
  process_.reset();
}

std::unique_ptr<relay::RedisConnection> RedisServer::connect() const {
  relay::RedisAddress address;
  address.port = port_;
  return std::make_unique<relay::RedisConnection>(address, 1000ms);
}

// ---- relays

RelayInstance::RelayInstance(const std::string& id, const std::string& redis_url,
                             const std::string& public_url, const std::filesystem::path& dir,
                             const std::vector<std::string>& extra)
    : id_(id) {
  std::filesystem::create_directories(dir / ("uploads-" + id));
  // With port 0 each relay picks its own port, read back below. The public URL is the balancer's
  // address, so links the relay hands out point through haproxy.
  std::vector<std::string> args{"--port",          "0",
                                "--instance-id",   id,
                                "--public-url",    public_url,
                                "--trusted-proxy", "127.0.0.1",
                                "--web-root",      (dir / "web").string(),
                                "--upload-dir",    (dir / ("uploads-" + id)).string(),
                                "--login-timeout", "5",
                                "--log-level",     "warn"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The redis url and the cluster secret reach the relay through its environment, not its
  // arguments.
  process_ = std::make_unique<ChildProcess>(
      ORVI_RELAY_BINARY, args,
      EnvChanges{{"ORVI_RELAY_REDIS", redis_url},
                 {"ORVI_RELAY_CLUSTER_SECRET", "test cluster secret, not for production"}});
  auto line = process_->wait_for_line("orvi-relay listening on ", 10s);
  if (!line) throw std::runtime_error("relay " + id + " did not start");
  // Takes the digits after the last ':' of the listening line, so a line ending in ":41234" gives
  // port 41234.
  port_ = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
}

std::string RelayInstance::http_url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::string RelayInstance::ws_url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// SIGKILL gives the relay no chance to shut down cleanly, unlike the balancer's SIGTERM.
void RelayInstance::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(10s);
  process_.reset();
}

double RelayInstance::metric(const std::string& name) const {
  auto res = http_request("GET", http_url("/metrics"));
  std::istringstream lines(res.body);
  for (std::string line; std::getline(lines, line);) {
    // Matches only a line that starts with the name followed by a space. For "x_total" it takes
    // "x_total 3" as 3, but not "x_total_extra 3" or a labelled "x_total{...}". It returns -1 when
    // no line matches.
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// ---- balancer

Balancer::Balancer(const std::filesystem::path& dir, unsigned short port,
                   const std::vector<unsigned short>& relay_ports, int max_connections)
    : port_(port) {
  const auto config = dir / "haproxy.cfg";
  {
    std::ofstream out(config);
    // The tunnel timeout keeps websockets open for an hour, and outside requests to /cluster/ are
    // denied. Servers are checked every 500ms, marked down after 2 failures and up after 1, and
    // redispatch with 3 retries moves a request off a dead relay.
    out << "global\n"
           "  maxconn "
        << max_connections
        << "\n"
           "defaults\n"
           "  mode http\n"
           "  option forwardfor\n"
           "  option redispatch\n"
           "  retries 3\n"
           "  timeout connect 1s\n"
           "  timeout client 60s\n"
           "  timeout server 60s\n"
           "  timeout tunnel 1h\n"
           "frontend relay\n"
           "  bind 127.0.0.1:"
        << port
        << "\n"
           "  http-request deny if { path_beg /cluster/ }\n"
           "  default_backend relays\n"
           "backend relays\n"
           "  balance roundrobin\n";
    // Servers are named r0, r1, … in the same order as the relays in relay_ports.
    for (std::size_t i = 0; i < relay_ports.size(); ++i) {
      out << "  server r" << i << " 127.0.0.1:" << relay_ports[i]
          << " check inter 500ms fall 2 rise 1\n";
    }
  }
  // -db keeps haproxy in the foreground, so the ChildProcess owns it and can signal it.
  process_ = std::make_unique<ChildProcess>(*find_program("haproxy"),
                                            std::vector<std::string>{"-db", "-f", config.string()});
  // Polls /healthz through the balancer. A constructor cannot ASSERT, so a timeout throws instead.
  const bool up = eventually(
      [&] {
        try {
          return http_request("GET", http_url("/healthz")).status == 200;
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
      },
      10s);
  if (!up) throw std::runtime_error("haproxy did not start");
}

Balancer::~Balancer() {
  if (process_) {
    process_->signal(SIGTERM);
    process_->wait(5s);
  }
}

std::string Balancer::http_url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::string Balancer::ws_url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- fixture

void ClusterFixture::SetUp() {
  for (const char* program : {"redis-server", "haproxy"}) {
    if (!find_program(program)) {
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it): the "
                   << "cluster tests need a real one";
    }
  }
  // Every relay serves this same web root through --web-root.
  std::filesystem::create_directories(dir_ / "web");
  std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>test</title>";
}

void ClusterFixture::TearDown() {
  // Stops in reverse order of start: balancer, then relays, then redis, so no relay outlives its
  // redis.
  balancer_.reset();
  relays_.clear();
  if (redis_) redis_->stop();
}

void ClusterFixture::start_cluster(std::size_t count, const std::vector<std::string>& extra) {
  redis_ = std::make_unique<RedisServer>(dir_.path());
  ASSERT_NO_FATAL_FAILURE(redis_->start());
  // The balancer's port is chosen before any relay starts, because each relay needs it in its
  // public URL.
  balancer_port_ = free_port();
  const std::string public_url = "http://127.0.0.1:" + std::to_string(balancer_port_);
  std::vector<unsigned short> ports;
  for (std::size_t i = 0; i < count; ++i) {
    relays_.push_back(std::make_unique<RelayInstance>("r" + std::to_string(i), redis_->url(),
                                                      public_url, dir_.path(), extra));
    ports.push_back(relays_.back()->port());
  }
  balancer_ = std::make_unique<Balancer>(dir_.path(), balancer_port_, ports);
}

std::unique_ptr<RelayClient> ClusterFixture::device_at(RelayInstance& relay, const std::string& id,
                                                       const std::string& code) {
  // Connects to the relay directly, bypassing the balancer, so the test decides which instance
  // holds the device.
  auto client = RelayClient::connect(relay.ws_url("/ws"));
  client->send_json(device_hello(id, code));
  // EXPECT rather than ASSERT, so the client is returned even when no hello arrives.
  EXPECT_TRUE(client->wait_for("hello")) << "no hello for " << id << " at " << relay.id();
  return client;
}

std::unique_ptr<RelayClient> ClusterFixture::controller_at(const std::string& url,
                                                           const std::string& id,
                                                           const std::string& code,
                                                           const std::string& source_address,
                                                           bool binary_frames) {
  // Takes a full URL, so a controller can go through the balancer or straight to one relay, from
  // the given source address.
  auto client = RelayClient::connect(url, {}, source_address);
  Json hello{{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}};
  if (binary_frames) hello["extensions"] = {"binary-frames"};
  client->send_json(hello);
  return client;
}

}  // namespace orvi::test
