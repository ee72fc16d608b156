#pragma once
// A real relay on a loopback port of its own, with test timings, and helpers that script
// devices and controllers against it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "relay/admission_guard.h"
#include "relay/config.h"
#include "relay/server.h"
#include "tests/relay/relay_client.h"
#include "tests/support/temp_dir.h"

namespace orvi::test {

// A status payload as the agent writes it.
Json device_hello(const std::string& id, const std::string& code,
                  const std::string& type = "hello-device");

// Settings every relay test starts from: port 0, quiet logs, a web root with an index page.
relay::RelayConfig test_config(const std::filesystem::path& web_root);

struct Admitted {
  std::unique_ptr<RelayClient> client;
  Json admitted;
  std::string session_id() const { return admitted.value("sessionId", ""); }
  std::string upload_token() const { return admitted.value("uploadToken", ""); }
};

// A clock that tests move by hand, for the relay's lock-outs and ID holds.
class SteppedClock {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(Clock::duration d) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  relay::AdmissionGuard::TimeSource source() {
    return [this] { return now(); };
  }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

class RelayFixture : public ::testing::Test {
 protected:
  // Tests adjust the configuration here before the relay starts.
  virtual void configure(relay::RelayConfig&) {}

  void SetUp() override;
  void TearDown() override;

  std::string ws_url(const std::string& path) const;
  std::string http_url(const std::string& target) const;

  // A registered device (hello-device sent, hello received).
  std::unique_ptr<RelayClient> device(const std::string& id = "ABCD-EFGH",
                                      const std::string& code = "123456");
  // A controller connection that has sent its hello; nothing awaited yet.
  std::unique_ptr<RelayClient> controller_hello(const std::string& id, const std::string& code,
                                                const std::string& source_address = {});
  // An admitted controller; the device's control-request is taken from `device_client`.
  Admitted controller(RelayClient& device_client, const std::string& id = "ABCD-EFGH",
                      const std::string& code = "123456");

  TempDir dir_;
  relay::RelayConfig config_;
  // The relay's throttling time: the steady clock unless a test sets this in configure().
  relay::AdmissionGuard::TimeSource clock_;
  std::unique_ptr<relay::RelayServer> relay_;
  std::string ca_pem_;  // set by TLS tests
};

// Waits until `condition` holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

}  // namespace orvi::test
