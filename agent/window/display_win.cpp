#include "agent/window/display.h"

namespace orvi {

// An interactive Windows session always has its desktop.
bool gui_display_available() {
  return true;
}

}  // namespace orvi
