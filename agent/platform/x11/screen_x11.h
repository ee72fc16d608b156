#pragma once

#include <memory>

#include "agent/platform/platform.h"

namespace orvi {

// Screen grabs from the X display named by DISPLAY.
std::unique_ptr<ScreenGrabber> make_x11_screen_grabber();

}  // namespace orvi
