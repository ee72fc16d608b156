#pragma once
// The status window this build offers the entry point: the Qt window, or none.

#include <memory>

#include "agent/core/entry.h"

namespace orvi {

// Null when the build has no GUI toolkit.
std::unique_ptr<StatusWindow> make_status_window();

}  // namespace orvi
