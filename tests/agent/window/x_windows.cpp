/*
 * Wraps one Xlib connection for driving another program's top-level windows from a test. Lookups
 * poll: wait_for_window rescans the root window's children every 20 ms until a viewable one
 * carries the title, and wait_until_gone repeats zero-timeout lookups until none does.
 * request_close and press_key send events the way a window manager or keyboard would, geometry
 * reads size hints, and grab copies the window's pixels. The constructor installs a process-wide
 * error handler, so a window vanishing between two requests makes that request fail instead of
 * ending the test program.
 */
#include "tests/agent/window/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

namespace orvi::test {
namespace {

// The header keeps the connection as void* so it needs no Xlib include; this casts it back.
Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

// Releases buffers Xlib allocated for a reply with XFree, skipping null when a call returned no
// data.
template <typename T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter<T>>;

// Another program's windows come and go while we look at them (a closed question box); the
// default handler would end the test program on the first BadWindow.
int tolerate_vanished_windows(Display*, XErrorEvent* error) {
  // Errors other than BadWindow are printed but not fatal either; a failed request then shows up
  // as a zero result from calls such as XGetWindowAttributes, which the callers check.
  if (error->error_code != BadWindow) {
    std::fprintf(stderr, "X error %d on request %d\n", error->error_code, error->request_code);
  }
  return 0;
}

}  // namespace

// XSetErrorHandler is global to the process, so every Xlib connection in the test program gets the
// tolerant handler.
XWindows::XWindows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
  XSetErrorHandler(tolerate_vanished_windows);
}

XWindows::~XWindows() {
  XCloseDisplay(dpy(display_));
}

// Prefers _NET_WM_NAME as UTF-8, which can hold titles like the Chinese question box's, and falls
// back to WM_NAME through XFetchName; an empty string when neither is set.
std::string XWindows::title_of(unsigned long window) {
  Display* d = dpy(display_);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    XPtr<unsigned char> owned(data);
    // Property data of any type other than UTF8_STRING is freed and ignored, leaving the decision
    // to WM_NAME.
    if (type == utf8) return std::string(reinterpret_cast<char*>(data), count);
  }
  char* name = nullptr;
  if (XFetchName(d, window, &name) && name) {
    XPtr<char> owned(name);
    return name;
  }
  return {};
}

// Only direct children of the root are searched, so a window reparented into another window is not
// found.
std::optional<unsigned long> XWindows::wait_for_window(const std::string& title,
                                                       std::chrono::milliseconds timeout) {
  Display* d = dpy(display_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Flushes pending requests and handles their errors first, so the tree reflects the server's
    // current state.
    XSync(d, False);
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
      XPtr<Window> owned(children);
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        // A child that vanished fails XGetWindowAttributes and is skipped; unmapped windows are
        // not IsViewable and never match.
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            title_of(children[i]) == title) {
          return children[i];
        }
      }
    }
    // The deadline is checked only after a full scan, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool XWindows::wait_until_gone(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns false if a matching window is still there when the deadline passes.
  while (wait_for_window(title, std::chrono::milliseconds(0))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Fields stay 0 when the window sets no PMinSize or PMaxSize hint, or when it is gone.
XWindows::Geometry XWindows::geometry(unsigned long window) {
  Display* d = dpy(display_);
  Geometry g;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, window, &attrs)) {
    g.width = attrs.width;
    g.height = attrs.height;
  }
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, window, &hints, &supplied)) {
    if (hints.flags & PMinSize) g.min_width = hints.min_width, g.min_height = hints.min_height;
    if (hints.flags & PMaxSize) g.max_width = hints.max_width, g.max_height = hints.max_height;
  }
  return g;
}

// The ClientMessage goes straight to the window with an empty event mask, which delivers it to the
// client that created the window; XFlush sends it now, since no reply-waiting call follows.
void XWindows::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

void XWindows::press_key(unsigned long window, const char* keysym) {
  Display* d = dpy(display_);
  // Focus is set and synced before the fake key events, because XTest keys go to whichever window
  // holds the focus.
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

// Returns an empty shot when the window is gone or the image cannot be read.
XWindowShot XWindows::grab(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return {};
  // XDestroyImage is a macro, so it cannot be the deleter itself.
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap), destroy);
  if (!image) return {};
  // Pixels are stored row by row, so (x, y) sits at y * width + x; in a 430-wide shot, (25, 25) is
  // index 10775.
  XWindowShot shot{attrs.width, attrs.height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(attrs.width) * attrs.height);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      // Only the low 24 bits of each pixel value are kept, giving the 0x00RRGGBB form the header
      // promises on these 24-bit screens.
      shot.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image.get(), x, y)) & 0xffffff);
    }
  }
  return shot;
}

}  // namespace orvi::test
