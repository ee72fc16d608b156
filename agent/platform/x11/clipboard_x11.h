#pragma once

#include <memory>

#include "agent/platform/platform.h"

namespace orvi {

// The CLIPBOARD selection of the display named by DISPLAY. X keeps no copy of clipboard
// content: the owner serves it on request. So the agent owns the selection for text it sets
// and answers requests for it from a thread of its own ("agent::clipboard") until another
// client takes the selection over; text owned by others is fetched with XConvertSelection.
std::unique_ptr<Clipboard> open_x11_clipboard();

}  // namespace orvi
