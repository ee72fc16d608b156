/*
 * Gives the screen a changing but repeatable picture for the streaming benches. The constructor
 * draws a scene a third larger than the screen each way, from a fixed-seed generator, in four
 * quadrants: text, smooth photo, noise and window chrome. It uploads the scene once into a server
 * pixmap. paint(n) copies a screen-sized part of that pixmap to the root at an offset that moves
 * with n, and keep_painting calls paint on its own thread at a fixed cadence until stopped.
 */
#include "bench/stream/busy_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvi::bench {
namespace {

// Fixed seed: every run encodes the same pixels, so runs compare.
class Random {
 public:
  // Xorshift with shifts 13, 17 and 5. A nonzero state never becomes zero, so the sequence never
  // sticks. below needs a positive n.
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint32_t state_ = 0x2545F491;
};

struct Canvas {
  int width, height;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, the server's 24-bit TrueColor pixel
  // Clips the rectangle to the canvas, so a window or title bar may hang past an edge. set does
  // not clip, and each of its callers keeps x and y inside the canvas.
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int row = std::max(0, y); row < std::min(height, y + h); ++row) {
      for (int col = std::max(0, x); col < std::min(width, x + w); ++col) {
        pixels[static_cast<std::size_t>(row) * width + col] = rgb;
      }
    }
  }
  void set(int x, int y, std::uint32_t rgb) {
    pixels[static_cast<std::size_t>(y) * width + x] = rgb;
  }
};

std::uint32_t rgb(int r, int g, int b) {
  // Clamps each channel, so the photo's grain can go past 0 or 255 without spilling into the next
  // channel.
  auto c = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  return c(r) << 16 | c(g) << 8 | c(b);
}

// Lines of "words" made of glyph-sized clusters of strokes: the sharp edges of rendered text
// are what makes office screens expensive to compress.
void draw_page(Canvas& c, int x0, int y0, int w, int h, Random& random) {
  c.fill(x0, y0, w, h, 0xF8F8F8);
  for (int y = y0 + 12; y + 12 < y0 + h; y += 18) {
    // Lines sit 18 pixels apart, and about one in nine is left blank. Each line ends up to a third
    // of the width early, which gives a ragged margin.
    if (random.below(9) == 0) continue;  // paragraph break
    int x = x0 + 16;
    const int line_end = x0 + w - 16 - random.below(w / 3);
    while (x < line_end) {
      const int letters = 2 + random.below(9);
      const std::uint32_t ink = random.below(12) == 0 ? 0x1A5FB4 : 0x202020;
      // Glyphs are 6 × 10 cells, about a third of them inked, advancing 7 pixels for a one-pixel
      // gap; a glyph starts only if it ends before line_end.
      for (int l = 0; l < letters && x + 7 < line_end; ++l, x += 7) {
        for (int gy = 0; gy < 10; ++gy) {
          for (int gx = 0; gx < 6; ++gx) {
            if (random.below(100) < 33) c.set(x + gx, y + gy, ink);
          }
        }
      }
      x += 7;
    }
  }
}

void draw_photo(Canvas& c, int x0, int y0, int w, int h, Random& random) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Waves scaled by 97 and 61 pixels, plus grain of up to ±10. At the quadrant's corner,
      // before grain, red is 120, green 110 and blue 200.
      const double fx = x / 97.0, fy = y / 61.0;
      const int grain = random.below(21) - 10;
      c.set(x0 + x, y0 + y,
            rgb(120 + static_cast<int>(90 * std::sin(fx) * std::cos(fy * 0.7)) + grain,
                110 + static_cast<int>(80 * std::sin(fx * 0.6 + fy)) + grain,
                100 + static_cast<int>(100 * std::cos(fx * 0.3 - fy * 0.9)) + grain));
    }
  }
}

void draw_noise(Canvas& c, int x0, int y0, int w, int h, Random& random) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) c.set(x0 + x, y0 + y, random.next() & 0xFFFFFF);
  }
}

// Window chrome: flat panels, gradient title bars, buttons with borders, small icons.
void draw_windows(Canvas& c, int x0, int y0, int w, int h, Random& random) {
  c.fill(x0, y0, w, h, 0x3C6E8F);
  for (int i = 0; i < 9; ++i) {
    const int ww = 200 + random.below(w / 2), wh = 120 + random.below(h / 2);
    // Windows start inside the quadrant but may run past the canvas, where fill clips them. below
    // needs the quadrant to be over 100 × 60 pixels.
    const int wx = x0 + random.below(w - 100), wy = y0 + random.below(h - 60);
    c.fill(wx - 1, wy - 1, ww + 2, wh + 2, 0x505050);
    c.fill(wx, wy, ww, wh, 0xEDEDED);
    for (int ty = 0; ty < 24; ++ty) {
      c.fill(wx, wy + ty, ww, 1, rgb(60 + ty * 3, 90 + ty * 3, 140 + ty * 3));
    }
    for (int b = 0; b < 4; ++b) {
      const int bx = wx + 12 + b * 84, by = wy + wh - 34;
      c.fill(bx - 1, by - 1, 74, 24, 0x808080);
      c.fill(bx, by, 72, 22, b == 0 ? 0x3584E4 : 0xFAFAFA);
    }
    for (int icon = 0; icon < 12; ++icon) {
      c.fill(wx + 12 + icon * 28, wy + 36, 20, 20, random.next() & 0xFFFFFF);
    }
  }
}

}  // namespace

BusyScreen::BusyScreen(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) throw std::runtime_error("cannot open " + display_name);
  display_ = d;
  const int screen = DefaultScreen(d);
  screen_width_ = DisplayWidth(d, screen);
  screen_height_ = DisplayHeight(d, screen);
  // The canvas holds 32-bit 0x00RRGGBB values and the pixmap has depth 24, so any other depth is
  // refused.
  if (DefaultDepth(d, screen) != 24) throw std::runtime_error("the bench needs a 24-bit screen");

  // A third larger than the screen each way: the margin is how far a paint can scroll.
  Canvas scene{screen_width_ * 4 / 3, screen_height_ * 4 / 3, {}};
  scene.pixels.resize(static_cast<std::size_t>(scene.width) * scene.height);
  const int half_w = scene.width / 2, half_h = scene.height / 2;
  Random random;
  draw_page(scene, 0, 0, half_w, half_h, random);
  draw_photo(scene, half_w, 0, scene.width - half_w, half_h, random);
  draw_noise(scene, 0, half_h, half_w, scene.height - half_h, random);
  draw_windows(scene, half_w, half_h, scene.width - half_w, scene.height - half_h, random);

  const Window root = RootWindow(d, screen);
  pixmap_ = XCreatePixmap(d, root, scene.width, scene.height, 24);
  GC gc = XCreateGC(d, pixmap_, 0, nullptr);
  gc_ = gc;
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(scene.pixels.data()), scene.width,
                               scene.height, 32, scene.width * 4);
  if (!image) throw std::runtime_error("XCreateImage failed");
  XPutImage(d, pixmap_, gc, image, 0, 0, 0, 0, scene.width, scene.height);
  image->data = nullptr;  // the canvas owns the pixels
  XDestroyImage(image);
  // Waits until the server has stored the scene, so the first paint copies a complete pixmap.
  XSync(d, False);
}

BusyScreen::~BusyScreen() {
  auto* d = static_cast<Display*>(display_);
  XFreeGC(d, static_cast<GC>(gc_));
  XFreePixmap(d, pixmap_);
  XCloseDisplay(d);
}

void BusyScreen::paint(int n) {
  auto* d = static_cast<Display*>(display_);
  // Steps that share no factor with the margins, so offsets do not repeat for a long while.
  const int margin_x = screen_width_ / 3, margin_y = screen_height_ / 3;
  // With a 1920 × 1080 screen, the margins are 640 and 360. n = 13 gives dx = 689 % 640 = 49 and
  // dy = 377 % 360 = 17. The scene is at least the screen plus a margin wide, so the copy stays
  // inside the pixmap.
  const int dx = (n * 53) % margin_x, dy = (n * 29) % margin_y;
  XCopyArea(d, pixmap_, DefaultRootWindow(d), static_cast<GC>(gc_), dx, dy, screen_width_,
            screen_height_, 0, 0);
  XSync(d, False);
}

std::jthread keep_painting(BusyScreen& screen, std::chrono::milliseconds interval) {
  // Holds screen by reference, so the screen must outlive the thread. Stopping and joining the
  // jthread ends the thread.
  return std::jthread([&screen, interval](std::stop_token stop) {
    // The deadline advances by interval from the start, not from each wake-up, so time spent
    // painting does not stretch the period. After a late paint, the next sleep returns at once.
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop.stop_requested(); ++n) {
      screen.paint(n);
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
}

}  // namespace orvi::bench
