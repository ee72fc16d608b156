/*
 * Gives the entry point a status-window factory that always returns null.
 */
#include "agent/window/status_window.h"

namespace orvi {

std::unique_ptr<StatusWindow> make_status_window() {
  return nullptr;
}

}  // namespace orvi
