// The desktop the browser tests look at: a known picture over the whole screen that changes
// the colour of its centre square on every button press, and a record of the input that
// reaches it, printed as one JSON object per line on standard output.
//
// Layout (screen W x H): four quadrants, red top left, green top right, blue bottom left,
// yellow bottom right; the centre square (W/4 x H/4, centred) starts white and then cycles
// through INDICATOR_COLOURS. The first line is {"kind":"ready",...} with the geometry; then
// one line per event: button_press, button_release, key_press, key_release, paste.
// A line "animate on" on standard input keeps a small square in the top left corner changing
// colour (about twenty times a second) until "animate off", so that every frame taken of the
// screen differs. The program ends when its standard input closes.
//
// The picture window is on top but takes no input (an empty input shape), so the pointer and
// the keyboard reach the input recorder's window beneath it, which also answers Ctrl+V the
// way an editor does (the agent enters text by pasting).

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/x_input_recorder.h"

namespace {

using orvi::test::XInputEvent;
using orvi::test::XInputRecorder;

constexpr std::uint32_t QUADRANT_COLOURS[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
constexpr std::uint32_t INDICATOR_START = 0xFFFFFF;
constexpr std::uint32_t INDICATOR_COLOURS[] = {0xFF00FF, 0x00FFFF, 0x000000};
constexpr std::uint32_t CORNER_COLOURS[] = {0x800000, 0x008000, 0x000080, 0x808080};
constexpr int CORNER_SIZE = 64;

const char* kind_name(XInputEvent::Kind kind) {
  switch (kind) {
    case XInputEvent::Kind::button_press:
      return "button_press";
    case XInputEvent::Kind::button_release:
      return "button_release";
    case XInputEvent::Kind::motion:
      return "motion";
    case XInputEvent::Kind::key_press:
      return "key_press";
    case XInputEvent::Kind::key_release:
      return "key_release";
    case XInputEvent::Kind::paste:
      return "paste";
  }
  return "unknown";
}

std::string hex_colour(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", rgb);
  return text;
}

void print_line(const nlohmann::json& line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

class Picture {
 public:
  explicit Picture(Display* d) : d_(d) {
    const int screen = DefaultScreen(d);
    width_ = DisplayWidth(d, screen);
    height_ = DisplayHeight(d, screen);
    const Window root = RootWindow(d, screen);
    pixmap_ = XCreatePixmap(d, root, width_, height_, DefaultDepth(d, screen));
    gc_ = XCreateGC(d, pixmap_, 0, nullptr);
    const int hw = width_ / 2, hh = height_ / 2;
    fill(0, 0, hw, hh, QUADRANT_COLOURS[0]);
    fill(hw, 0, width_ - hw, hh, QUADRANT_COLOURS[1]);
    fill(0, hh, hw, height_ - hh, QUADRANT_COLOURS[2]);
    fill(hw, hh, width_ - hw, height_ - hh, QUADRANT_COLOURS[3]);
    ix_ = width_ * 3 / 8;
    iy_ = height_ * 3 / 8;
    iw_ = width_ / 4;
    ih_ = height_ / 4;
    fill(ix_, iy_, iw_, ih_, INDICATOR_START);

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = pixmap_;
    window_ = XCreateWindow(d, root, 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
    XShapeCombineRectangles(d, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XMapRaised(d, window_);
    XSync(d, False);
  }

  std::uint32_t next_indicator() {
    colour_ = INDICATOR_COLOURS[presses_++ % std::size(INDICATOR_COLOURS)];
    fill(ix_, iy_, iw_, ih_, colour_);
    XClearWindow(d_, window_);
    XSync(d_, False);
    return colour_;
  }

  void next_corner() {
    fill(0, 0, CORNER_SIZE, CORNER_SIZE, CORNER_COLOURS[corner_++ % std::size(CORNER_COLOURS)]);
    XClearArea(d_, window_, 0, 0, CORNER_SIZE, CORNER_SIZE, False);
    XSync(d_, False);
  }

  nlohmann::json geometry() const {
    return {{"kind", "ready"},
            {"width", width_},
            {"height", height_},
            {"quadrants",
             {hex_colour(QUADRANT_COLOURS[0]), hex_colour(QUADRANT_COLOURS[1]),
              hex_colour(QUADRANT_COLOURS[2]), hex_colour(QUADRANT_COLOURS[3])}},
            {"indicator",
             {{"x", ix_},
              {"y", iy_},
              {"width", iw_},
              {"height", ih_},
              {"colour", hex_colour(INDICATOR_START)}}}};
  }

 private:
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(d_, gc_, rgb);  // TrueColor 24-bit: the pixel is 0xRRGGBB
    XFillRectangle(d_, pixmap_, gc_, x, y, w, h);
  }

  Display* d_;
  int width_ = 0, height_ = 0, ix_ = 0, iy_ = 0, iw_ = 0, ih_ = 0;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  Window window_ = 0;
  std::uint32_t colour_ = INDICATOR_START;
  unsigned presses_ = 0;
  unsigned corner_ = 0;
};

}  // namespace

int main() {
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) {
    std::cerr << "x_test_client: DISPLAY is not set\n";
    return 2;
  }
  try {
    // The recorder first: its window takes the focus; the picture is stacked above it.
    XInputRecorder recorder(display_name);
    Display* d = XOpenDisplay(display_name);
    if (!d) throw std::runtime_error(std::string("cannot open ") + display_name);
    Picture picture(d);
    print_line(picture.geometry());

    std::atomic<bool> stdin_open{true};
    std::atomic<bool> animate{false};
    std::thread watcher([&] {
      std::string command;
      while (std::getline(std::cin, command)) {
        if (command == "animate on") animate = true;
        if (command == "animate off") animate = false;
      }
      stdin_open = false;
    });
    watcher.detach();

    std::size_t printed = 0;
    while (stdin_open) {
      recorder.wait_until([&](const auto& events) { return events.size() > printed; },
                          std::chrono::milliseconds(animate ? 50 : 200));
      // The picture is drawn on this thread only: Xlib connections are not shared.
      if (animate) picture.next_corner();
      const auto events = recorder.events();
      for (; printed < events.size(); ++printed) {
        const XInputEvent& e = events[printed];
        if (e.kind == XInputEvent::Kind::motion) continue;
        nlohmann::json line = {
            {"kind", kind_name(e.kind)}, {"x", e.x},         {"y", e.y},
            {"button", e.button},        {"state", e.state}, {"keysym", e.keysym},
            {"time", e.time_ms},         {"text", e.text}};
        // Wheel notches (buttons 4 to 7) are not clicks: they leave the picture alone.
        if (e.kind == XInputEvent::Kind::button_press && e.button >= 1 && e.button <= 3) {
          line["indicator"] = hex_colour(picture.next_indicator());
        }
        print_line(line);
      }
    }
    XCloseDisplay(d);
  } catch (const std::exception& e) {
    std::cerr << "x_test_client: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
