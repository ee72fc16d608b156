#pragma once
// The generic screen-grab facility on Windows: GDI BitBlt from the screen into a top-down
// 32-bit DIB section (blue, green, red, unused), which GDI writes in our pixel layout as is.
//
// Areas: the virtual screen (the bounding box of all monitors) first, then each monitor as
// EnumDisplayMonitors lists it. With the process DPI-aware (declare_dpi_awareness) every
// rectangle and image is in physical pixels, the space SetCursorPos and SendInput use.

#include <memory>

#include "agent/platform/platform.h"

namespace orvi {

// Opens the screen of the calling process's desktop. Throws std::runtime_error when there is
// none (for example in a service without an interactive session).
std::unique_ptr<GrabContext> open_gdi_screen();

}  // namespace orvi
