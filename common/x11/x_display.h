#pragma once
// The one way the X11 back-end opens the X display named by DISPLAY.

#include <X11/Xlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/c_handle.h"
#include "common/x11/x_errors.h"

namespace orvi {

using XDisplayPtr = c_ptr<Display, XCloseDisplay>;

inline XDisplayPtr open_x_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error(std::string("cannot open X display \"") + (name ? name : "") +
                             "\" (Wayland-only sessions are not supported yet)");
  }
  return XDisplayPtr(display);
}

// An open display with its error trap. A facility holds one and, once the trap says the
// connection is lost, drops it whole and opens another when it next needs the server.
struct XConnection {
  XConnection() : display(open_x_display()), trap(display.get()) {}
  Display* get() const { return display.get(); }

  XDisplayPtr display;
  XErrorTrap trap;  // after the display: released before it closes
};

}  // namespace orvi
