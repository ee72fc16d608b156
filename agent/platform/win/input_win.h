#pragma once
// Input on the interactive desktop through user32: SetCursorPos for the pointer, mouse_event
// for buttons and the wheel, SendInput for keys and text; and the Win32 clipboard as
// CF_UNICODETEXT. With the process DPI-aware every position is in physical pixels, the same
// space as the capture areas.

#include <memory>

#include "agent/platform/platform.h"

namespace orvi {

std::unique_ptr<InputSynthesizer> open_win_input();
std::unique_ptr<Clipboard> open_win_clipboard();

}  // namespace orvi
