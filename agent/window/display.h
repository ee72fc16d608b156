#pragma once

namespace orvi {

// Whether the GUI toolkit can reach a display here. Qt ends the process when its platform
// plugin cannot connect, so this is asked before the application object exists.
bool gui_display_available();

}  // namespace orvi
