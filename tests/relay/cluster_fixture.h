#pragma once
// A relay cluster on loopback for tests and the cluster benchmark: a real redis-server, real
// orvi-relay processes and a real HAProxy in front of them, each on free ports of its own.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/redis_client.h"
#include "tests/relay/relay_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace orvi::test {

// The program's path on PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);
// A port nobody listens on right now (bound and let go).
unsigned short free_port();

class RedisServer {
 public:
  explicit RedisServer(std::filesystem::path dir);
  void start();  // on the same port every time
  // SIGKILL: nothing is saved (no persistence is configured anyway).
  void stop();
  bool running() const { return process_ != nullptr; }
  unsigned short port() const { return port_; }
  int pid() const { return process_ ? process_->pid() : -1; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // A connection for looking into what the relays keep.
  std::unique_ptr<relay::RedisConnection> connect() const;

 private:
  std::filesystem::path dir_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

class RelayInstance {
 public:
  RelayInstance(const std::string& id, const std::string& redis_url, const std::string& public_url,
                const std::filesystem::path& dir, const std::vector<std::string>& extra);
  const std::string& id() const { return id_; }
  unsigned short port() const { return port_; }
  std::string http_url(const std::string& target) const;
  std::string ws_url(const std::string& path) const;
  void kill();
  bool alive() const { return process_ != nullptr; }
  int pid() const { return process_ ? process_->pid() : -1; }
  // A value of /metrics, or -1.
  double metric(const std::string& name) const;

 private:
  std::string id_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class Balancer {
 public:
  // HAProxy in front of `ports`, round robin, WebSocket-aware, on `port`. It takes two
  // descriptors per connection and may not raise its limit past the hard one.
  Balancer(const std::filesystem::path& dir, unsigned short port,
           const std::vector<unsigned short>& relay_ports, int max_connections = 1000);
  ~Balancer();
  std::string http_url(const std::string& target) const;
  std::string ws_url(const std::string& path) const;

 private:
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

// Skips the test when redis-server or haproxy is missing.
class ClusterFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts Redis, `count` relay instances and the balancer. `extra`: options for every relay.
  void start_cluster(std::size_t count = 3, const std::vector<std::string>& extra = {});

  // A scripted device registered at `relay`.
  std::unique_ptr<RelayClient> device_at(RelayInstance& relay, const std::string& id,
                                         const std::string& code);
  // A controller connection at `url` that has sent its hello.
  std::unique_ptr<RelayClient> controller_at(const std::string& url, const std::string& id,
                                             const std::string& code,
                                             const std::string& source_address = {},
                                             bool binary_frames = false);

  TempDir dir_;
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<RelayInstance>> relays_;
  std::unique_ptr<Balancer> balancer_;
  unsigned short balancer_port_ = 0;
};

}  // namespace orvi::test
