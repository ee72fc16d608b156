#pragma once
// X errors without ending the process. Xlib's default handlers exit: on any protocol error,
// and when the connection to the server breaks. Yet input and clipboard requests fail for
// ordinary reasons (a window that asked for the clipboard may be gone by the time we answer
// it), and the X server may go away and come back (a session restart, a crashed server)
// while the agent stays on the relay.

#include <X11/Xlib.h>

#include <string>

namespace orvi {

// The error text of a display whose connection broke.
inline constexpr const char* X_CONNECTION_LOST = "the connection to the X server was lost";

// Replaces Xlib's process-wide handlers, once per process: protocol errors are recorded for
// the XErrorTrap of their display (others are reported on standard error), and a broken
// connection of a trapped display marks it lost instead of ending the process. Nothing else
// may set these handlers: the one trap serves every thread.
void install_x_error_handler();

// Collects the errors of one display, and notices the loss of its connection, while it lives.
// One trap per display, made right after opening it and destroyed before closing it.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has handled every request so far; the text of the first error
  // since the trap was set (or since the last check), "" when there was none. On a lost
  // connection: X_CONNECTION_LOST, without touching the display.
  std::string check();

  // The connection broke. It stays dead: Xlib answers every later call on it at once with
  // nothing, so its owner closes it (XCloseDisplay does no I/O on it then) and opens a new
  // one when it needs the server again.
  bool lost() const;

 private:
  Display* display_;
};

}  // namespace orvi
