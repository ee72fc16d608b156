#pragma once
// A platform for engine tests that need no real screen: a Linux-like name, fixed facts, a
// screen whose opening and grabbing a test scripts, and recording input facilities.

#include <atomic>
#include <functional>
#include <stdexcept>

#include "agent/core/config.h"
#include "agent/platform/platform.h"
#include "tests/fakes/fake_input.h"

namespace orvi::test {

class FakePlatform : public Platform {
 public:
  std::string name() const override { return name_; }
  std::string host_name() const override { return "fake-host"; }
  std::string os_version() const override { return "FakeOS 1.0"; }
  std::string model() const override { return "fake-machine"; }
  std::optional<bool> preflight_screen_capture() const override { return screen_trusted; }

  std::unique_ptr<GrabContext> open_screen() const override {
    if (!open) throw std::runtime_error("no screen in this test");
    return open();
  }

  std::unique_ptr<InputSynthesizer> open_input() const override {
    return input ? input->open_synthesizer() : nullptr;
  }
  std::unique_ptr<Clipboard> open_clipboard() const override {
    return input ? input->open_clipboard() : nullptr;
  }

  std::string name_ = "linux";
  bool screen_trusted = true;
  std::function<std::unique_ptr<GrabContext>()> open;
  // Recording input facilities; none (as on a system without them) when empty.
  std::shared_ptr<FakeInput> input;
};

// A configuration for engines that tests drive directly: nobody listens at its server.
inline AgentConfig offline_config() {
  AgentConfig c;
  c.server = "http://127.0.0.1:1";
  c.device_id = "AAAA-BBBB";
  c.verification_code = "123456";
  c.name = "test";
  return c;
}

}  // namespace orvi::test
