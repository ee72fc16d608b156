#pragma once
// The Linux stand-in's pasteboard: the CLIPBOARD selection, through the agent's X11 clipboard.

#include <memory>

#include "agent/platform/platform.h"
#include "host/input/input_injector.h"

namespace orvi::host {

std::unique_ptr<Pasteboard> make_clipboard_pasteboard(std::unique_ptr<Clipboard> clipboard);
// Throws std::runtime_error without a display.
std::unique_ptr<Pasteboard> open_x11_pasteboard();

}  // namespace orvi::host
