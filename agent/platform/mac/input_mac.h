#pragma once

#include <memory>

#include "agent/platform/platform.h"
#include "common/mac_events.h"

namespace orvi {

// Input on a Mac without the host app: CoreGraphics events posted at the HID event tap,
// through the same run-time loaded functions as the host's injection. The cursor is warped
// (a held button makes the move a drag event); modifier keys held with key_down are tracked
// and set as the flags of the events that follow; a character outside the key table is
// typed as the Unicode string of a keyboard event, whatever the layout. Needs the
// Accessibility permission, as all synthetic input on macOS.
std::unique_ptr<InputSynthesizer> make_mac_input(std::unique_ptr<mac::EventPoster> poster);
// nullptr when the event functions are missing.
std::unique_ptr<InputSynthesizer> open_mac_input(const MacFrameworkPaths& paths);

}  // namespace orvi
