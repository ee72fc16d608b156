#pragma once
// Frame geometry: how the last frame sent relates to the input coordinate space. The capture
// worker publishes it with each frame (FrameAccounting), the input executor reads it to place
// a controller's pointer, and the status payload reports its `screen` part.

namespace orvi {

struct ScreenInfo {
  int width = 0;
  int height = 0;
  int input_width = 0;
  int input_height = 0;
  bool operator==(const ScreenInfo&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// Published and read as one unit, so that a command never mixes two frames' values.
struct FrameGeometry {
  ScreenInfo screen;
  Point input_origin;
};

}  // namespace orvi
