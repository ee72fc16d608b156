#pragma once

#include <memory>

#include "common/screen_grab.h"

namespace orvi {

// Opens the X display named by DISPLAY for grabbing: shared-memory grabs where the server
// offers MIT-SHM, XGetImage otherwise; monitors from XRandR.
std::unique_ptr<GrabContext> open_x11_screen();

}  // namespace orvi
