// The stream asked of the capture service: sizes from the display's, the fixed rate, depth and
// format, the aspect setting only where the system has it, and the display chosen.

#include "host/capture/stream_configuration.h"

#include <gtest/gtest.h>

namespace orvi::host {
namespace {

// The size rule itself is the wire size's (tests/agent/stream/frame_encoder_test.cpp).
TEST(StreamConfiguration, StreamSizeIsTheDisplaysWireSize) {
  const StreamConfiguration s = stream_configuration(1512, 982, true);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 831);
}

TEST(StreamConfiguration, FixedSettingsAndTheAspectFlagOnlyWhereTheSystemHasIt) {
  StreamConfiguration want;
  want.width = 1280;
  want.height = 800;
  want.minimumFrameIntervalValue = 1;
  want.minimumFrameIntervalTimescale = 10;
  want.queueDepth = 2;
  want.pixelFormat = 0x42475241;
  want.scalesToFit = true;
  want.showsCursor = true;
  // macOS 13: not touched.
  EXPECT_EQ(stream_configuration(1440, 900, false), want);
  // macOS 14 and later: set.
  want.preservesAspectRatio = true;
  EXPECT_EQ(stream_configuration(1440, 900, true), want);
}

TEST(StreamConfiguration, TheMainDisplayWhereverItIsListedElseTheFirstElseNone) {
  const std::vector<DisplayInfo> two{{1, 2560, 1440}, {5, 1512, 982}};
  EXPECT_EQ(choose_display(two, 5)->displayID, 5u);
  EXPECT_EQ(choose_display(two, 1)->displayID, 1u);
  EXPECT_EQ(choose_display(two, 9)->displayID, 1u);
  EXPECT_FALSE(choose_display({}, 5));
}

}  // namespace
}  // namespace orvi::host
