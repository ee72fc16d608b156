// The stream asked of the capture service: sizes from the display's, the fixed rate, depth and
// format, the aspect setting only where the system has it, and the display chosen.

#include "host/capture/stream_configuration.h"

#include <gtest/gtest.h>

namespace orvi::host {
namespace {

TEST(StreamConfiguration, StreamSizeFromTheDisplaySize) {
  struct Case {
    int width, height, want_width, want_height;
  };
  for (const Case& c : std::vector<Case>{
           {1512, 982, 1280, 831},
           {1440, 900, 1280, 800},
           {900, 1600, 720, 1280},
           {1280, 800, 1280, 800},
           {1281, 800, 1280, 799},
           {2139, 1000, 1279, 598},  // 1280 / 2139 × 2139 falls just under 1280
           {1000, 2139, 598, 1279},
           {1920, 1080, 1280, 720},
           {1, 1, 1, 1},
           {5000, 2, 1280, 1},  // never 0
       }) {
    const StreamConfiguration s = stream_configuration(c.width, c.height, true);
    EXPECT_EQ(s.width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(s.height, c.want_height) << c.width << "x" << c.height;
  }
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
