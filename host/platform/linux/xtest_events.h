#pragma once
// The Linux stand-in's event posting: the events a Mac would get, replayed through XTEST on
// the display named by DISPLAY with the agent's X11 input. Mouse events move the pointer to
// their point and press or release their button (a drag only moves it), the wheel turns as
// buttons 4 and 5, and key codes of the macOS key table press the key of the same name with
// the modifier keys of their flags held around it. Command stands for Control here, as the
// shortcuts a Mac user sends (Command-V, Command-C) are Control ones on Linux. Cursor
// association has no X counterpart and is ignored; so are key codes outside the table.

#include <memory>

#include "agent/platform/platform.h"
#include "common/mac_events.h"

namespace orvi::host {

std::unique_ptr<mac::EventPoster> make_xtest_events(std::unique_ptr<InputSynthesizer> input);
// Throws std::runtime_error without a display or without XTEST.
std::unique_ptr<mac::EventPoster> open_xtest_events();

}  // namespace orvi::host
