#pragma once

#include <memory>

#include "agent/platform/platform.h"

namespace orvi {

// Input through the XTEST extension on the display named by DISPLAY: pointer moves and
// buttons, the wheel as buttons 4 (up) and 5 (down), keys by keysym. Characters that the
// current keyboard layout lacks are typed on a spare key code mapped to them for the time
// being. Throws std::runtime_error without a display or without XTEST.
std::unique_ptr<InputSynthesizer> open_x11_input();

}  // namespace orvi
