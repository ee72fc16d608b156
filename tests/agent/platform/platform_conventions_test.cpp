// What the real back-ends answer to the engine's questions about the desktop, held against the
// values the engine tests play (tests/fakes/fake_platform.h), so that those tests exercise
// what a real system would do. The Windows back-end is only cross-compiled here.

#include <gtest/gtest.h>

#include "agent/platform/mac/platform_mac.h"
#include "agent/platform/platform.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/mac/fake_frameworks.h"

namespace orvi {
namespace {

void expect_same(const test::Conventions& actual, const test::Conventions& expected) {
  EXPECT_EQ(actual.paste_keys, expected.paste_keys);
  EXPECT_EQ(actual.back_keys, expected.back_keys);
  EXPECT_EQ(actual.home_keys, expected.home_keys);
  EXPECT_EQ(actual.smooths_drag_moves, expected.smooths_drag_moves);
  EXPECT_EQ(actual.device_label, expected.device_label);
  EXPECT_EQ(actual.config_location, expected.config_location);
  EXPECT_EQ(actual.reserves_device_file_names, expected.reserves_device_file_names);
  EXPECT_EQ(actual.asks_input_permission, expected.asks_input_permission);
  EXPECT_EQ(actual.asks_screen_permission, expected.asks_screen_permission);
  EXPECT_EQ(actual.offers_host_bridge, expected.offers_host_bridge);
}

TEST(PlatformConventions, TheFakesAnswerAsTheRealBackEnds) {
  {
    SCOPED_TRACE("X11");
    expect_same(test::conventions_of(*make_native_platform()), test::Conventions{});
  }
  {
    SCOPED_TRACE("macOS");
    fakes::FakeFrameworks fake(FAKE_MAC_FULL);
    expect_same(test::conventions_of(*make_mac_platform(fake.paths())), test::mac_conventions());
  }
}

}  // namespace
}  // namespace orvi
