/*
 * These tests decide when accessibility and screen permission count as available, for the
 * program's own probes and for a DesktopAgent's. The macOS platform is built from fake framework
 * libraries, whose behaviour is set through environment variables held by ScopedEnv;
 * FakeFrameworks counts the calls made into them, such as prompts, dictionaries and preflights.
 * Off macOS, every probe must answer true without consulting the platform's answers. On the fake
 * macOS, bridge variables read at each call choose between a host-reported trust flag on the agent
 * and the agent's own probes.
 */
#include "agent/core/permissions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/core/desktop_agent.h"
#include "agent/platform/mac/platform_mac.h"
#include "agent/platform/platform.h"
#include "tests/fakes/mac/fake_frameworks.h"

namespace orvi {
namespace {

// A path that cannot be loaded, so the macOS platform has no framework calls at all.
constexpr const char* kMissing = "/nonexistent/ApplicationServices";

using fakes::FakeFrameworks;
using fakes::ScopedEnv;

// Every permission answer here is false, so a probe that still returns true has not asked the
// platform.
class NamedPlatform : public Platform {
 public:
  explicit NamedPlatform(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string host_name() const override { return "host"; }
  std::string os_version() const override { return ""; }
  std::string model() const override { return ""; }
  // Answers that must never be consulted where the system asks no permission, whatever the
  // platform calls itself.
  std::optional<bool> ax_is_process_trusted() const override { return false; }
  std::optional<bool> ax_is_process_trusted_with_prompt() const override { return false; }
  std::optional<bool> preflight_screen_capture() const override { return false; }
  std::unique_ptr<GrabContext> open_screen() const override { return nullptr; }

 private:
  std::string name_;
};

// Enough settings for a DesktopAgent to be built; no assertion here reads them.
AgentConfig test_config() {
  AgentConfig config;
  config.server = "https://relay.example.com";
  config.device_id = "AB12-CD34";
  config.verification_code = "123456";
  config.name = "test";
  return config;
}

// Only the exact text "1" enables a bridge; "true", surrounding spaces, "11", empty and unset all
// leave it off. Both variables get the same value so both readers are checked against one table.
TEST(EnvFlag, OnlyExactlyOneCounts) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},   {"0", false},  {"true", false}, {" 1", false},
      {"1 ", false}, {"11", false}, {"", false},     {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("ORVI_MAC_INPUT_BRIDGE", value);
    ScopedEnv capture("ORVI_MAC_CAPTURE_BRIDGE", value);
    EXPECT_EQ(input_bridge_enabled(), expected) << "value: " << value.value_or("(unset)");
    EXPECT_EQ(capture_bridge_enabled(), expected) << "value: " << value.value_or("(unset)");
  }
}

TEST(ProgramProbes, AlwaysTrueOffMacOS) {
  auto native = make_native_platform();
  EXPECT_EQ(native->name(), "linux");
  const NamedPlatform windows("windows");
  const NamedPlatform named_macos("macos");  // the name is only reported, it decides nothing
  for (const Platform* platform :
       std::initializer_list<const Platform*>{native.get(), &windows, &named_macos}) {
    SCOPED_TRACE(platform->name());
    EXPECT_TRUE(accessibility_permission_available(*platform));
    EXPECT_TRUE(request_accessibility_permission(*platform));
  }
}

// A trusted process is available and never prompted. An untrusted one gets exactly one prompt on
// request, which still returns false. If the options dictionary cannot be made, trust alone
// decides and no prompt appears. A library without accessibility calls, or no library at all,
// makes both probes false.
TEST(ProgramProbes, MacAccessibility) {
  struct Case {
    const char* label;
    const char* library;
    bool ax_trusted;
    bool dictionary_fails;
    bool available;
    bool requested;
    int prompts;
  };
  const Case cases[] = {
      {"trusted: no prompt", FAKE_MAC_FULL, true, false, true, true, 0},
      {"untrusted: prompt opened", FAKE_MAC_FULL, false, false, false, false, 1},
      {"no dictionary, trusted", FAKE_MAC_FULL, true, true, true, true, 0},
      {"no dictionary, untrusted", FAKE_MAC_FULL, false, true, false, false, 0},
      {"no accessibility calls", FAKE_MAC_NOAX, true, false, false, false, 0},
      {"no framework", kMissing, true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks fake(c.library);
    ScopedEnv trusted("FAKE_MAC_AX_TRUSTED", c.ax_trusted);
    ScopedEnv fail("FAKE_MAC_DICT_FAIL", c.dictionary_fails);
    // The platform is built after the fake library and its variables are in place for this case.
    auto platform = make_mac_platform(fake.paths());

    EXPECT_EQ(accessibility_permission_available(*platform), c.available);
    EXPECT_EQ(request_accessibility_permission(*platform), c.requested);
    EXPECT_EQ(fake.count("prompts_shown"), c.prompts);
    // Every dictionary created must be released, and no release may be a bad one, whatever the
    // case's path.
    EXPECT_EQ(fake.count("dictionaries_created"), fake.count("dictionaries_released"));
    EXPECT_EQ(fake.count("bad_releases"), 0);
  }
}

// Bridges enabled and reported untrusted still change nothing off macOS; control starts enabled
// too.
TEST(EngineProbes, AlwaysTrueOffMacOSWhateverTheBridge) {
  ScopedEnv input_bridge("ORVI_MAC_INPUT_BRIDGE", true);
  ScopedEnv capture_bridge("ORVI_MAC_CAPTURE_BRIDGE", true);
  ScopedEnv input_trusted("ORVI_MAC_INPUT_TRUSTED", false);
  ScopedEnv screen_trusted("ORVI_MAC_SCREEN_TRUSTED", false);
  auto native = make_native_platform();
  const NamedPlatform windows("windows");
  const NamedPlatform named_macos("macos");
  for (const Platform* platform :
       std::initializer_list<const Platform*>{native.get(), &windows, &named_macos}) {
    SCOPED_TRACE(platform->name());
    DesktopAgent agent(test_config(), *platform);
    EXPECT_TRUE(agent.input_permission_available());
    EXPECT_TRUE(agent.screen_permission_available());
    EXPECT_TRUE(agent.control_enabled);
  }
}

// With the bridge, only bridge_input_trusted decides. It starts from ORVI_MAC_INPUT_TRUSTED and
// works even with no framework. Without the bridge, the agent's own trust decides, and setting the
// flag later changes nothing. control_enabled always equals the availability at construction.
TEST(EngineProbes, MacInputPermission) {
  struct Case {
    const char* label;
    const char* library;
    bool bridge;
    bool host_trusted_at_start;  // ORVI_MAC_INPUT_TRUSTED
    bool agent_trusted;          // the agent process's own Accessibility trust
    bool at_start;
    bool after_host_reports_trust;
  };
  const Case cases[] = {
      {"bridge: own trust plays no part", FAKE_MAC_FULL, true, false, true, false, true},
      {"bridge: host trusted from the start", FAKE_MAC_FULL, true, true, false, true, true},
      {"bridge without any framework", kMissing, true, true, false, true, true},
      {"no bridge: own trust", FAKE_MAC_FULL, false, false, true, true, true},
      {"no bridge: host trust plays no part", FAKE_MAC_FULL, false, true, false, false, false},
      {"no bridge, no accessibility calls", FAKE_MAC_NOAX, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks fake(c.library);
    ScopedEnv bridge("ORVI_MAC_INPUT_BRIDGE", c.bridge);
    ScopedEnv host("ORVI_MAC_INPUT_TRUSTED", c.host_trusted_at_start);
    ScopedEnv own("FAKE_MAC_AX_TRUSTED", c.agent_trusted);
    auto platform = make_mac_platform(fake.paths());

    DesktopAgent agent(test_config(), *platform);
    EXPECT_EQ(agent.bridge_input_trusted, c.host_trusted_at_start);
    EXPECT_EQ(agent.input_permission_available(), c.at_start);
    EXPECT_EQ(agent.control_enabled, c.at_start);
    // The host reports trust after the agent was built.
    agent.bridge_input_trusted = true;
    EXPECT_EQ(agent.input_permission_available(), c.after_host_reports_trust);
  }
}

// capture_enabled starts false in every case. With the bridge, the host flag decides and the
// preflight is never called. Without the bridge, the preflight decides, and a missing preflight
// call or framework gives false.
TEST(EngineProbes, MacScreenPermission) {
  struct Case {
    const char* label;
    const char* library;
    bool bridge;
    bool host_trusted_at_start;  // ORVI_MAC_SCREEN_TRUSTED
    bool agent_trusted;          // what the agent's own preflight reports
    bool expected;
    bool preflight_consulted;
  };
  const Case cases[] = {
      {"bridge: host trusted", FAKE_MAC_FULL, true, true, false, true, false},
      {"bridge: host not trusted", FAKE_MAC_FULL, true, false, true, false, false},
      {"no bridge: preflight grants", FAKE_MAC_FULL, false, true, true, true, true},
      {"no bridge: preflight refuses", FAKE_MAC_FULL, false, true, false, false, true},
      {"no bridge, no preflight call", FAKE_MAC_NOSCREEN, false, true, true, false, false},
      {"no bridge, no framework", kMissing, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks fake(c.library);
    ScopedEnv bridge("ORVI_MAC_CAPTURE_BRIDGE", c.bridge);
    ScopedEnv host("ORVI_MAC_SCREEN_TRUSTED", c.host_trusted_at_start);
    ScopedEnv own("FAKE_MAC_SCREEN_TRUSTED", c.agent_trusted);
    auto platform = make_mac_platform(fake.paths());

    DesktopAgent agent(test_config(), *platform);
    EXPECT_FALSE(agent.capture_enabled);
    EXPECT_EQ(agent.bridge_screen_trusted, c.host_trusted_at_start);
    EXPECT_EQ(agent.screen_permission_available(), c.expected);
    // Only whether the preflight was called is checked, not how often.
    EXPECT_EQ(fake.count("preflight_calls") > 0, c.preflight_consulted);
    EXPECT_EQ(fake.count("screen_prompts_shown"), 0);  // probing never prompts
  }
}

// The agent is built with no bridges and its own trust granted, so both probes start true.
TEST(EngineProbes, BridgeSettingsAreReadAtEveryUse) {
  FakeFrameworks fake(FAKE_MAC_FULL);
  ScopedEnv own_screen("FAKE_MAC_SCREEN_TRUSTED", true);
  ScopedEnv own_ax("FAKE_MAC_AX_TRUSTED", true);
  auto platform = make_mac_platform(fake.paths());
  DesktopAgent agent(test_config(), *platform);
  EXPECT_TRUE(agent.screen_permission_available());
  EXPECT_TRUE(agent.input_permission_available());

  ScopedEnv capture("ORVI_MAC_CAPTURE_BRIDGE", true);
  ScopedEnv input("ORVI_MAC_INPUT_BRIDGE", true);
  // Same agent, not rebuilt: the bridge variables set after construction take effect at once, and
  // the bridge flags, still false, now decide.
  EXPECT_FALSE(agent.screen_permission_available());
  EXPECT_FALSE(agent.input_permission_available());
  agent.bridge_screen_trusted = true;
  agent.bridge_input_trusted = true;
  EXPECT_TRUE(agent.screen_permission_available());
  EXPECT_TRUE(agent.input_permission_available());
}

}  // namespace
}  // namespace orvi
