#pragma once
// An owned connection to the X display named by DISPLAY.

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvi {

struct XDisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayCloser>;

inline XDisplayPtr open_x_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error(std::string("cannot open X display \"") + (name ? name : "") +
                             "\" (Wayland-only sessions are not supported yet)");
  }
  return XDisplayPtr(display);
}

}  // namespace orvi
