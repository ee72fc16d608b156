#pragma once
// A platform for engine tests that need no real screen: a Linux-like name, fixed facts, the
// desktop conventions of the system a test plays, a screen whose opening and grabbing a test
// scripts, and recording input facilities.

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/config.h"
#include "agent/platform/platform.h"
#include "tests/fakes/fake_input.h"

namespace orvi::test {

// What a platform answers to the engine's questions about the desktop. The defaults are an
// X11 desktop's; platform_conventions_test holds these and the macOS ones to the real
// back-ends, which the Windows values cannot be here (that back-end is only cross-compiled).
struct Conventions {
  std::vector<std::string> paste_keys{"ctrl", "v"};
  std::vector<std::string> back_keys{"command", "["};
  std::vector<std::string> home_keys{"home"};
  bool smooths_drag_moves = false;
  std::string device_label = "Desktop";
  ConfigLocation config_location = ConfigLocation::home_config;
  bool reserves_device_file_names = false;
  bool asks_input_permission = false;
  bool asks_screen_permission = false;
  bool offers_host_bridge = false;
};

inline Conventions windows_conventions() {
  Conventions c;
  c.back_keys = {"alt", "left"};
  c.home_keys = {"win"};
  c.smooths_drag_moves = true;
  c.device_label = "Windows";
  c.config_location = ConfigLocation::roaming_app_data;
  c.reserves_device_file_names = true;
  return c;
}

inline Conventions mac_conventions() {
  Conventions c;
  c.paste_keys = {"command", "v"};
  c.home_keys = {"command", "space"};
  c.device_label = "Mac";
  c.config_location = ConfigLocation::application_support;
  c.asks_input_permission = true;
  c.asks_screen_permission = true;
  c.offers_host_bridge = true;
  return c;
}

// The answers of `platform`, to compare with the ones above.
inline Conventions conventions_of(const Platform& platform) {
  return {platform.paste_keys(),
          platform.back_keys(),
          platform.home_keys(),
          platform.smooths_drag_moves(),
          platform.device_label(),
          platform.config_location(),
          platform.reserves_device_file_names(),
          platform.asks_input_permission(),
          platform.asks_screen_permission(),
          platform.offers_host_bridge()};
}

class FakePlatform : public Platform {
 public:
  std::string name() const override { return name_; }
  std::string host_name() const override { return "fake-host"; }
  std::string os_version() const override { return "FakeOS 1.0"; }
  std::string model() const override { return "fake-machine"; }
  std::optional<bool> preflight_screen_capture() const override { return screen_trusted; }

  std::vector<std::string> paste_keys() const override { return conventions.paste_keys; }
  std::vector<std::string> back_keys() const override { return conventions.back_keys; }
  std::vector<std::string> home_keys() const override { return conventions.home_keys; }
  bool smooths_drag_moves() const override { return conventions.smooths_drag_moves; }
  std::string device_label() const override { return conventions.device_label; }
  ConfigLocation config_location() const override { return conventions.config_location; }
  bool reserves_device_file_names() const override {
    return conventions.reserves_device_file_names;
  }
  bool asks_input_permission() const override { return conventions.asks_input_permission; }
  bool asks_screen_permission() const override { return conventions.asks_screen_permission; }
  bool offers_host_bridge() const override { return conventions.offers_host_bridge; }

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

  // Only the value reported to the relay; behaviour follows `conventions`.
  std::string name_ = "linux";
  Conventions conventions;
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
