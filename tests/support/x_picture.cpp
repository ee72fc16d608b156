/*
 * Paints a screen-sized pixmap black, then each rectangle in order so later ones cover earlier
 * ones, and shows it as the background of an override-redirect window over the root. The X server
 * repaints a window background itself, so the picture stays with no event handling. add_monitor
 * declares extra RandR monitors on the same connection, which stays open while the object lives.
 */
#include "tests/support/x_picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <stdexcept>

namespace orvi::test {

XPicture::XPicture(const std::string& display_name, const std::vector<ColorRect>& rects) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) throw std::runtime_error("cannot open " + display_name);
  display_ = d;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  pixmap_ = XCreatePixmap(d, root, w, h, DefaultDepth(d, screen));
  GC gc = XCreateGC(d, pixmap_, 0, nullptr);
  XSetForeground(d, gc, 0x000000);
  XFillRectangle(d, pixmap_, gc, 0, 0, w, h);
  for (const auto& r : rects) {
    XSetForeground(d, gc, r.rgb);  // TrueColor 24-bit: the pixel is 0xRRGGBB
    XFillRectangle(d, pixmap_, gc, r.x, r.y, r.width, r.height);
  }
  XFreeGC(d, gc);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = pixmap_;
  window_ = XCreateWindow(d, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixmap, &attributes);
  XMapRaised(d, window_);
  // Syncs so the window is mapped before the constructor returns.
  XSync(d, False);
}

XPicture::~XPicture() {
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XFreePixmap(d, pixmap_);
  XCloseDisplay(d);
}

void XPicture::add_monitor(const std::string& name, int x, int y, int width, int height) {
  auto* d = static_cast<Display*>(display_);
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  m->name = XInternAtom(d, name.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  // Physical size in millimetres is a quarter of the pixel size, e.g. 1920x1080 gives 480x270.
  m->mwidth = width / 4;
  m->mheight = height / 4;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XRRFreeMonitors(m);
  // Syncs so other clients see the monitor once this returns.
  XSync(d, False);
}

}  // namespace orvi::test
