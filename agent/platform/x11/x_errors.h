#pragma once
// X protocol errors without ending the process. Xlib's default handler exits on any error,
// yet input and clipboard requests fail for ordinary reasons: a window that asked for the
// clipboard may be gone by the time we answer it.

#include <X11/Xlib.h>

#include <string>

namespace orvi {

// Replaces Xlib's default error handler, once per process, with one that records errors
// for the XErrorTrap of their display and reports any other on standard error. Call it
// before any thread swaps handlers of its own.
void install_x_error_handler();

// Collects the errors of one display while it lives. One trap per display at a time.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has handled every request so far; the text of the first error
  // since the trap was set (or since the last check), "" when there was none.
  std::string check();

 private:
  Display* display_;
};

}  // namespace orvi
