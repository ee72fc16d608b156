#include "agent/platform/mac/mac_frameworks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fakes/mac/fake_frameworks.h"

namespace orvi {
namespace {

using fakes::FakeFrameworks;
using fakes::ScopedEnv;

TEST(MacFrameworks, AnswersFollowTheSystemState) {
  for (bool ax : {false, true}) {
    for (bool screen : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ax trusted " << ax << ", screen trusted " << screen);
      FakeFrameworks fake(FAKE_MAC_FULL);
      ScopedEnv ax_env("FAKE_MAC_AX_TRUSTED", ax);
      ScopedEnv screen_env("FAKE_MAC_SCREEN_TRUSTED", screen);
      const MacFrameworks frameworks(fake.paths());

      EXPECT_EQ(frameworks.ax_is_process_trusted(), std::optional(ax));
      EXPECT_EQ(frameworks.ax_is_process_trusted_with_prompt(), std::optional(ax));
      EXPECT_EQ(frameworks.preflight_screen_capture(), std::optional(screen));
      EXPECT_EQ(frameworks.request_screen_capture(), std::optional(screen));

      // The prompt call gets exactly {kAXTrustedCheckOptionPrompt: kCFBooleanTrue}, still
      // alive during the call and released once afterwards.
      EXPECT_EQ(fake.count("options_ok"), 1);
      EXPECT_EQ(fake.count("released_before_use"), 0);
      EXPECT_EQ(fake.count("dictionaries_created"), 1);
      EXPECT_EQ(fake.count("dictionaries_released"), 1);
      EXPECT_EQ(fake.count("bad_releases"), 0);
      EXPECT_EQ(fake.count("prompts_shown"), ax ? 0 : 1);
      EXPECT_EQ(fake.count("preflight_calls"), 1);
      EXPECT_EQ(fake.count("screen_prompts_shown"), screen ? 0 : 1);
    }
  }
}

TEST(MacFrameworks, MissingFrameworkOrFunctionGivesNoAnswer) {
  ScopedEnv ax_env("FAKE_MAC_AX_TRUSTED", true);
  ScopedEnv screen_env("FAKE_MAC_SCREEN_TRUSTED", true);
  struct Case {
    const char* label;
    MacFrameworkPaths paths;
    bool has_ax;
    bool has_screen;
  };
  const std::string missing = "/nonexistent/ApplicationServices";
  const Case cases[] = {
      {"no screen-capture calls",
       {FAKE_MAC_NOSCREEN, FAKE_MAC_NOSCREEN, FAKE_MAC_NOSCREEN},
       true,
       false},
      {"no accessibility calls", {FAKE_MAC_NOAX, FAKE_MAC_NOAX, FAKE_MAC_NOAX}, false, true},
      {"no library at all", {missing, missing, missing}, false, false},
      {"the real locations (absent here)", MacFrameworkPaths{}, false, false},
      // Screen-capture calls missing from the umbrella are looked up in CoreGraphics.
      {"screen calls only in CoreGraphics",
       {FAKE_MAC_NOSCREEN, FAKE_MAC_NOSCREEN, FAKE_MAC_FULL},
       true,
       true},
      {"CoreFoundation missing", {FAKE_MAC_FULL, missing, FAKE_MAC_FULL}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks noax(FAKE_MAC_NOAX);
    const MacFrameworks frameworks(c.paths);
    const auto ax = c.has_ax ? std::optional(true) : std::nullopt;
    const auto screen = c.has_screen ? std::optional(true) : std::nullopt;
    EXPECT_EQ(frameworks.ax_is_process_trusted(), ax);
    EXPECT_EQ(frameworks.preflight_screen_capture(), screen);
    EXPECT_EQ(frameworks.request_screen_capture(), screen);
    // Without CoreFoundation no prompt dictionary can be built, so the prompt gives no answer.
    const bool can_prompt = c.has_ax && c.paths.core_foundation != missing;
    EXPECT_EQ(frameworks.ax_is_process_trusted_with_prompt(),
              can_prompt ? std::optional(true) : std::nullopt);
    EXPECT_EQ(noax.count("dictionaries_created"), noax.count("dictionaries_released"));
    EXPECT_EQ(noax.count("bad_releases"), 0);
  }
}

TEST(MacFrameworks, FailedDictionaryGivesNoAnswerAndIsNotReleased) {
  FakeFrameworks fake(FAKE_MAC_FULL);
  ScopedEnv fail("FAKE_MAC_DICT_FAIL", true);
  ScopedEnv ax_env("FAKE_MAC_AX_TRUSTED", true);

  EXPECT_EQ(MacFrameworks(fake.paths()).ax_is_process_trusted_with_prompt(), std::nullopt);
  EXPECT_EQ(fake.count("ax_option_calls"), 0);
  EXPECT_EQ(fake.count("bad_releases"), 0);  // CFRelease(NULL) would crash a real Mac
}

}  // namespace
}  // namespace orvi
