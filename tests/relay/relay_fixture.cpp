/*
 * Builds each relay test's setting. SetUp writes a one-page web root into the temp dir and lets
 * the subclass's configure() edit the defaults. It then starts a RelayServer with the fixture's
 * clock, and TearDown destroys that server before the log sink is reset. The client helpers build
 * on each other: device() connects to /ws and waits for hello, and controller_hello() only
 * connects to /controller and sends its hello. controller() goes further: it waits for admitted,
 * then takes the matching control-request off the device's queue.
 */
#include "tests/relay/relay_fixture.h"

#include <fstream>
#include <thread>

#include "relay/log.h"

namespace orvi::test {

Json device_hello(const std::string& id, const std::string& code, const std::string& type) {
  return Json{
      {"type", type},
      {"id", id},
      {"verificationCode", code},
      {"name", "ORVI Desktop test"},
      {"model", "x86_64"},
      {"platform", "linux"},
      {"osVersion", "Linux 6.1"},
      {"agentVersion", "0.1.21"},
      {"permissions", {{"screenCapture", true}, {"inputControl", true}}},
      {"controlEnabled", true},
      {"screen", {{"width", 1280}, {"height", 720}, {"inputWidth", 1920}, {"inputHeight", 1080}}},
      {"rtcCapabilities", {{"webrtc", false}, {"localNetwork", true}}}};
}

relay::RelayConfig test_config(const std::filesystem::path& web_root) {
  relay::RelayConfig c;
  // Port 0 asks the system for any free port.
  c.port = 0;
  c.web_root = web_root;
  c.log_level = "warn";
  c.login_timeout = std::chrono::milliseconds(2000);
  return c;
}

void RelayFixture::SetUp() {
  std::filesystem::create_directories(dir_ / "web");
  std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>test</title>";
  config_ = test_config(dir_ / "web");
  // configure() runs after the defaults are set and before the server is built, so an override can
  // replace any of them, including clock_, which is passed to the server on the next line.
  configure(config_);
  relay_ = std::make_unique<relay::RelayServer>(config_, clock_);
  relay_->start();
}

void RelayFixture::TearDown() {
  relay_.reset();
  relay::set_log_sink(nullptr);
}

std::string RelayFixture::ws_url(const std::string& path) const {
  std::string base = relay_->local_url();
  return (base.rfind("https", 0) == 0 ? "wss" + base.substr(5) : "ws" + base.substr(4)) + path;
}

std::string RelayFixture::http_url(const std::string& target) const {
  return relay_->local_url() + target;
}

std::unique_ptr<RelayClient> RelayFixture::device(const std::string& id, const std::string& code) {
  auto client = RelayClient::connect(ws_url("/ws"), ca_pem_);
  client->send_json(device_hello(id, code));
  // wait_for skips anything that arrives before hello; a missing hello records a failure but the
  // client is still returned.
  auto hello = client->wait_for("hello");
  EXPECT_TRUE(hello) << "no hello for " << id;
  return client;
}

std::unique_ptr<RelayClient> RelayFixture::controller_hello(const std::string& id,
                                                            const std::string& code,
                                                            const std::string& source_address) {
  auto client = RelayClient::connect(ws_url("/controller"), ca_pem_, source_address);
  client->send_json({{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}});
  return client;
}

Admitted RelayFixture::controller(RelayClient& device_client, const std::string& id,
                                  const std::string& code) {
  Admitted out;
  out.client = controller_hello(id, code);
  // A failure here or on the control-request records a failure but does not stop the test;
  // out.admitted stays empty, so session_id() then returns an empty string.
  auto admitted = out.client->wait_for("admitted");
  EXPECT_TRUE(admitted) << "controller not admitted";
  if (admitted) out.admitted = *admitted;
  auto request = device_client.wait_for("control-request");
  EXPECT_TRUE(request);
  if (request) {
    // The device's control-request must carry the same sessionId the controller was given.
    EXPECT_EQ((*request)["sessionId"], out.session_id());
  }
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before each deadline test, so a zero timeout still checks it once;
  // between checks the loop sleeps 5 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvi::test
