#pragma once
// Grabbing the screen: the seam the agent's capture and the host's Linux stand-in share.

#include <vector>

#include "common/image.h"

namespace orvi {

// A rectangle of the desktop in input coordinates.
struct CaptureArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CaptureArea&) const = default;
};

// One open connection to the screen, reused for every grab of one worker. Used by one thread
// at a time. Errors are std::runtime_error with a readable text.
class GrabContext {
 public:
  virtual ~GrabContext() = default;
  // The combined desktop first, then each monitor in the system's order.
  virtual std::vector<CaptureArea> list_areas() = 0;
  // Grabs `area` at the pixel size the system delivers for it.
  virtual ImageView grab(const CaptureArea& area) = 0;
};

}  // namespace orvi
