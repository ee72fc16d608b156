#pragma once

namespace orvi {

// Called once at program load, before any window, screen or pointer call: on Windows the
// process declares itself DPI-aware, so screen sizes, grabs and pointer coordinates are all
// physical pixels instead of a scaled view that would not match each other. Elsewhere it
// does nothing. A failure is ignored: the agent then works in the scaled coordinates.
void declare_dpi_awareness();

}  // namespace orvi
