#include "agent/platform/mac/quartz_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/platform/mac/platform_mac.h"
#include "tests/fakes/mac/fake_frameworks.h"

namespace orvi {
namespace {

using fakes::FakeFrameworks;
using fakes::ScopedEnv;

// Every image and data object made was released exactly once and never used afterwards.
void expect_balanced(const FakeFrameworks& fake) {
  EXPECT_EQ(fake.count("images_created"), fake.count("images_released"));
  EXPECT_EQ(fake.count("data_created"), fake.count("data_released"));
  EXPECT_EQ(fake.count("bad_releases"), 0);
  EXPECT_EQ(fake.count("released_before_use"), 0);
  EXPECT_EQ(fake.count("wrong_display"), 0);
}

// The fake's pattern, read through the view's stride: blue x, green y, red the number of the
// image since the reset. Row padding (0xEE) shows up wherever a row start is misplaced.
::testing::AssertionResult holds_pattern(const ImageView& view, int image_number) {
  for (int y = 0; y < view.height; ++y) {
    const std::uint8_t* row = view.data + static_cast<std::ptrdiff_t>(y) * view.stride;
    for (int x = 0; x < view.width; ++x) {
      const std::uint8_t* pixel = row + x * 4;
      if (pixel[0] != (x & 0xff) || pixel[1] != (y & 0xff) || pixel[2] != image_number) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << int(pixel[0]) << "," << int(pixel[1])
               << "," << int(pixel[2]) << "; expected " << x << "," << y << "," << image_number;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

std::string grab_error(GrabContext& capture) {
  try {
    capture.grab({});
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(QuartzCapture, GrabsEveryRowThroughItsStride) {
  struct Case {
    const char* label;
    const char* display;
    int width;
    int height;
    int padding;
  };
  const Case cases[] = {
      {"padded rows", "5x3", 5, 3, 16},
      {"rows without padding", "7x2", 7, 2, 0},
      {"rows padded by a whole row's width", "64x48", 64, 48, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks fake(FAKE_MAC_FULL);
    ScopedEnv display("FAKE_MAC_DISPLAY", c.display);
    ScopedEnv padding("FAKE_MAC_ROW_PADDING", std::to_string(c.padding));
    auto capture = open_quartz_capture(fake.paths());
    ASSERT_NE(capture, nullptr);

    for (int grab = 1; grab <= 2; ++grab) {
      const ImageView view = capture->grab({});
      EXPECT_EQ(view.width, c.width);
      EXPECT_EQ(view.height, c.height);
      EXPECT_EQ(view.stride, c.width * 4 + c.padding);
      EXPECT_TRUE(holds_pattern(view, grab));
      // The image goes at once; the copied pixels stay for the view, and only the latest.
      EXPECT_EQ(fake.count("live_images"), 0);
      EXPECT_EQ(fake.count("live_data"), 1);
    }
    capture.reset();
    EXPECT_EQ(fake.count("live_objects"), 0);
    EXPECT_EQ(fake.count("images_created"), 2);
    expect_balanced(fake);
  }
}

TEST(QuartzCapture, CaptureAreaIsTheMainDisplayInPoints) {
  struct Case {
    const char* label;
    const char* points;
    CaptureArea area;
    CaptureArea area_after_resize;  // the display image becomes 12x10 pixels
  };
  const Case cases[] = {
      {"high-density display", "4x3", {0, 0, 4, 3}, {0, 0, 4, 3}},
      {"points equal pixels", nullptr, {0, 0, 8, 6}, {0, 0, 12, 10}},
      // An empty rectangle is what a display that has gone away reports; the image's pixel
      // size is then the only measure left, also before the first grab.
      {"no display bounds", "0x0", {0, 0, 8, 6}, {0, 0, 12, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks fake(FAKE_MAC_FULL);
    ScopedEnv points("FAKE_MAC_POINTS", c.points);
    auto capture = make_mac_platform(fake.paths())->open_quartz_capture();
    ASSERT_NE(capture, nullptr);
    {
      ScopedEnv display("FAKE_MAC_DISPLAY", "8x6");
      EXPECT_EQ(capture->list_areas(), std::vector{c.area});
      // The area asked for plays no part: the whole main display comes back.
      const ImageView view = capture->grab({3, 2, 1, 1});
      EXPECT_EQ(view.width, 8);
      EXPECT_EQ(view.height, 6);
      const int images = fake.count("images_created");
      EXPECT_EQ(capture->list_areas(), std::vector{c.area});
      // Listing after a grab neither grabs again nor disturbs the view.
      EXPECT_EQ(fake.count("images_created"), images);
      EXPECT_TRUE(holds_pattern(view, images));
    }
    {
      ScopedEnv display("FAKE_MAC_DISPLAY", "12x10");
      EXPECT_EQ(capture->grab({}).width, 12);
      EXPECT_EQ(capture->list_areas(), std::vector{c.area_after_resize});
    }
    capture.reset();
    EXPECT_EQ(fake.count("live_objects"), 0);
    expect_balanced(fake);
  }
}

TEST(QuartzCapture, FailuresAreReadableAndLeaveNothingBehind) {
  struct Case {
    const char* label;
    const char* variable;
    const char* value;
    const char* error;
    bool exact;
  };
  const Case cases[] = {
      {"no image", "FAKE_MAC_IMAGE_FAIL", "1", "Quartz CGDisplayCreateImage failed", true},
      {"no data", "FAKE_MAC_DATA_FAIL", "1", "Quartz CGDataProviderCopyData failed", true},
      {"data one byte short of its rows", "FAKE_MAC_DATA_SHORT", "1", "shorter than its rows",
       false},
      {"rows narrower than the width", "FAKE_MAC_ROW_PADDING", "-4", "bytes per row", false},
      {"64-bit pixels", "FAKE_MAC_BITS_PER_PIXEL", "64", "64 bits per pixel", false},
      {"empty image", "FAKE_MAC_DISPLAY", "0x0", "empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks fake(FAKE_MAC_FULL);
    ScopedEnv display("FAKE_MAC_DISPLAY", "6x4");
    auto capture = open_quartz_capture(fake.paths());
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(holds_pattern(capture->grab({}), 1));
    {
      ScopedEnv fault(c.variable, c.value);
      const std::string error = grab_error(*capture);
      if (c.exact) {
        EXPECT_EQ(error, c.error);
      } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
      }
      // Neither the failed grab's objects nor the previous grab's pixels stay behind.
      EXPECT_EQ(fake.count("live_objects"), 0);
    }
    // The context stays usable once the system recovers.
    ScopedEnv recovered("FAKE_MAC_DISPLAY", "6x4");
    const int next_image = fake.count("images_created") + 1;
    EXPECT_TRUE(holds_pattern(capture->grab({}), next_image));
    capture.reset();
    EXPECT_EQ(fake.count("live_objects"), 0);
    expect_balanced(fake);
  }
}

TEST(QuartzCapture, MissingFunctionsOrFrameworks) {
  const std::string missing = "/nonexistent/ApplicationServices";
  struct Case {
    const char* label;
    MacFrameworkPaths paths;
    bool available;
    const char* grab_error;  // nullptr: the grab works
  };
  const Case cases[] = {
      {"no display calls",
       {FAKE_MAC_NOSCREEN, FAKE_MAC_NOSCREEN, FAKE_MAC_NOSCREEN},
       false,
       nullptr},
      {"no library at all", {missing, missing, missing}, false, nullptr},
      {"the real locations (absent here)", MacFrameworkPaths{}, false, nullptr},
      // Display calls missing from the umbrella are looked up in CoreGraphics.
      {"display calls only in CoreGraphics",
       {FAKE_MAC_NOSCREEN, FAKE_MAC_FULL, FAKE_MAC_FULL},
       true,
       nullptr},
      // The four calls exist, so capture is offered, but without CFRelease nothing may be
      // created: the grab fails before making anything.
      {"CoreFoundation missing",
       {FAKE_MAC_FULL, missing, FAKE_MAC_FULL},
       true,
       "Quartz function CFDataGetBytePtr is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFrameworks full(FAKE_MAC_FULL);
    EXPECT_EQ(quartz_capture_available(c.paths), c.available);
    EXPECT_EQ(make_mac_platform(c.paths)->open_quartz_capture() != nullptr, c.available);
    auto capture = open_quartz_capture(c.paths);
    ASSERT_EQ(capture != nullptr, c.available);
    if (!capture) continue;

    if (c.grab_error) {
      EXPECT_EQ(grab_error(*capture), c.grab_error);
      EXPECT_EQ(full.count("images_created"), 0);
    } else {
      EXPECT_TRUE(holds_pattern(capture->grab({}), 1));
    }
    capture.reset();
    EXPECT_EQ(full.count("live_objects"), 0);
    expect_balanced(full);
  }
}

}  // namespace
}  // namespace orvi
