// From frame pixels to the input coordinate space.

#include "agent/input/coordinates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvi {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Coordinates, ScaleAxis) {
  const struct {
    double value, frame, input;
    int expected;
  } cases[] = {
      {640, 1280, 1440, 720},
      {1279, 1280, 1440, 1439},  // 1438.875
      {640, 1280, 1920, 960},
      {1, 4, 2, 0},  // 0.5: halves go to the even neighbour
      {3, 4, 2, 2},  // 1.5
      {5, 4, 2, 2},  // 2.5
      {7, 4, 2, 4},  // 3.5
      {2.5, 1, 1, 2},
      {-0.4, 1, 1, 0},  // never below 0
      {-10, 1280, 1920, 0},
      {5000, 1280, 1920, 7500},  // no upper bound
      {12.9, 0, 0, 12},          // no frame yet: truncated
      {12.9, 1280, 0, 12},
      {12.9, -5, 1920, 12},
      {-3.7, 0, 0, 0},
      {NaN, 1280, 1920, 0},  // a value that could not be read
      {1e300, 1, 2, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_axis(c.value, c.frame, c.input), c.expected)
        << c.value << " × " << c.input << " / " << c.frame;
  }
}

TEST(Coordinates, OneGeometryForBothAxesAndTheOrigin) {
  const FrameGeometry g{{1280, 720, 1920, 1080}, {1920, -200}};
  EXPECT_EQ(scale_x(g, 640), 960);
  EXPECT_EQ(scale_y(g, 360), 540);
  EXPECT_EQ(scale_y(g, 719), 1078);  // 1078.5 → the even neighbour
  EXPECT_EQ(absolute_point(g, 960, 540), (Point{2880, 340}));
  EXPECT_EQ(absolute_point(g, std::numeric_limits<int>::max(), 0).x,
            std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace orvi
