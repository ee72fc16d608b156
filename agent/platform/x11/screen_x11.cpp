// Screen grabs on X11. The capture loop's grab (shared memory, monitor list) builds on this.

#include "agent/platform/x11/screen_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvi {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

DisplayPtr open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error(std::string("cannot open X display \"") + (name ? name : "") +
                             "\" (Wayland-only sessions are not supported yet)");
  }
  return DisplayPtr(display);
}

// Position of the lowest set bit and the width of a channel mask.
void mask_shift(unsigned long mask, int& shift, int& bits) {
  shift = 0;
  bits = 0;
  if (!mask) return;
  while (!(mask & 1UL)) {
    mask >>= 1;
    ++shift;
  }
  while (mask & 1UL) {
    mask >>= 1;
    ++bits;
  }
}

class X11GrabContext final : public GrabContext {
 public:
  X11GrabContext() : display_(open_display()) {}

  RgbImage grab(const CaptureArea& area) override {
    Display* d = display_.get();
    ImagePtr image(XGetImage(d, DefaultRootWindow(d), area.left, area.top, area.width, area.height,
                             AllPlanes, ZPixmap));
    if (!image) throw std::runtime_error("XGetImage failed");
    int rs, rb, gs, gb, bs, bb;
    mask_shift(image->red_mask, rs, rb);
    mask_shift(image->green_mask, gs, gb);
    mask_shift(image->blue_mask, bs, bb);
    if (!rb || !gb || !bb) throw std::runtime_error("unsupported X visual");
    RgbImage out{area.width, area.height, {}};
    out.pixels.resize(static_cast<std::size_t>(area.width) * area.height * 3);
    auto* dst = out.pixels.data();
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        const unsigned long p = XGetPixel(image.get(), x, y);
        *dst++ =
            static_cast<std::uint8_t>(((p >> rs) & ((1UL << rb) - 1)) * 255 / ((1UL << rb) - 1));
        *dst++ =
            static_cast<std::uint8_t>(((p >> gs) & ((1UL << gb) - 1)) * 255 / ((1UL << gb) - 1));
        *dst++ =
            static_cast<std::uint8_t>(((p >> bs) & ((1UL << bb) - 1)) * 255 / ((1UL << bb) - 1));
      }
    }
    return out;
  }

 private:
  DisplayPtr display_;
};

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  std::unique_ptr<GrabContext> open() override { return std::make_unique<X11GrabContext>(); }

  std::vector<CaptureArea> list_areas() override {
    DisplayPtr display = open_display();
    Screen* screen = DefaultScreenOfDisplay(display.get());
    return {CaptureArea{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)}};
  }
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_x11_screen_grabber() {
  return std::make_unique<X11ScreenGrabber>();
}

}  // namespace orvi
