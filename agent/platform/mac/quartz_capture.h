#pragma once
// The macOS main-display grab through Quartz (CGDisplayCreateImage), with the frameworks
// loaded at run time like the privacy calls. Compiled on every OS; the tests run it against
// our fake framework library.
//
// The capture area is the main display at the origin, sized in points (CGDisplayBounds):
// CGEvents place the pointer in points, so a frame of a high-density display still maps
// onto the right input positions. Where the display reports no bounds, the image's pixel
// size stands in.

#include <memory>

#include "agent/platform/mac/mac_frameworks.h"
#include "agent/platform/platform.h"

namespace orvi {

// True when the system offers CGMainDisplayID, CGDisplayCreateImage, CGImageGetDataProvider
// and CGDataProviderCopyData (ApplicationServices, else CoreGraphics).
bool quartz_capture_available(const MacFrameworkPaths& paths);

// nullptr when quartz_capture_available() is false. Every grab ignores the area it is given
// and returns the whole main display; its view stays valid until the next grab or until the
// context is destroyed. A grab throws std::runtime_error with a readable text, also when a
// helper function the four above rely on is missing.
std::unique_ptr<GrabContext> open_quartz_capture(const MacFrameworkPaths& paths);

}  // namespace orvi
