#pragma once
// From the pixels of the frame a controller looks at to the input coordinate space: scaled
// by the frame's size against the captured area's, then moved by the area's origin.

#include "agent/stream/geometry.h"

namespace orvi {

// value × input_size / frame_size, rounded to the nearest whole number with halves to the
// even neighbour; the value cut toward zero when either size is 0 or less (no frame sent
// yet). Never below 0, no upper bound (held to the int range). NaN, a value that could not
// be read, gives 0.
int scale_axis(double value, double frame_size, double input_size);

int scale_x(const FrameGeometry& geometry, double value);
int scale_y(const FrameGeometry& geometry, double value);

// A scaled point moved by the captured area's origin.
Point absolute_point(const FrameGeometry& geometry, int x, int y);

// Nearest whole number, exact halves to the even neighbour, whatever the FPU rounding mode.
double round_half_even(double value);

}  // namespace orvi
