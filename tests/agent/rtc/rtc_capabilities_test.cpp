// The frame rate a user can ask for with ORVI_RTC_FPS.

#include "agent/rtc/rtc_capabilities.h"

#include <gtest/gtest.h>

namespace orvi {
namespace {

TEST(RtcTargetFps, FromTheEnvironment) {
  const struct {
    const char* text;
    int fps;
  } cases[] = {
      {nullptr, 12}, {"", 12},    {"12", 12},   {"24", 24},   {"1", 1},
      {"30", 30},    {"0", 1},    {"-4", 1},    {"31", 30},   {"100", 30},
      {" 20 ", 20},  {"+7", 7},   {"12.5", 12}, {"24.0", 12}, {"abc", 12},
      {"15fps", 12}, {"1e2", 12}, {"0x10", 12}, {"-", 12},    {"99999999999999999999999", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    EXPECT_EQ(rtc_target_fps_from(c.text), c.fps);
  }
}

}  // namespace
}  // namespace orvi
