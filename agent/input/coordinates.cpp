#include "agent/input/coordinates.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace orvi {
namespace {

int to_int(double value) {
  return static_cast<int>(
      std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

int add_clamped(int a, int b) {
  return static_cast<int>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(a) + b, INT_MIN, INT_MAX));
}

}  // namespace

double round_half_even(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2) == 0 ? floor : floor + 1;
}

int scale_axis(double value, double frame_size, double input_size) {
  if (!std::isfinite(value) || !std::isfinite(frame_size) || !std::isfinite(input_size)) return 0;
  double scaled = 0;
  if (frame_size <= 0 || input_size <= 0) {
    scaled = std::trunc(value);
  } else {
    scaled = round_half_even(value * input_size / frame_size);
  }
  return std::max(0, to_int(scaled));
}

int scale_x(const FrameGeometry& geometry, double value) {
  return scale_axis(value, geometry.screen.width, geometry.screen.input_width);
}

int scale_y(const FrameGeometry& geometry, double value) {
  return scale_axis(value, geometry.screen.height, geometry.screen.input_height);
}

Point absolute_point(const FrameGeometry& geometry, int x, int y) {
  return {add_clamped(x, geometry.input_origin.x), add_clamped(y, geometry.input_origin.y)};
}

}  // namespace orvi
