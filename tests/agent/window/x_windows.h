#pragma once
// The test's own X client for driving another program's windows: find a top-level window by
// its title, ask it to close as a window manager would, type keys into it, grab its picture.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvi::test {

struct XWindowShot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row
};

class XWindows {
 public:
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // A mapped top-level window titled `title` (UTF-8), waiting up to `timeout`.
  std::optional<unsigned long> wait_for_window(const std::string& title,
                                               std::chrono::milliseconds timeout);
  // Waits until no mapped top-level window is titled `title`.
  bool wait_until_gone(const std::string& title, std::chrono::milliseconds timeout);

  // Size, and the minimum and maximum size the window asks the window manager for.
  struct Geometry {
    int width = 0, height = 0;
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  };
  Geometry geometry(unsigned long window);

  // WM_DELETE_WINDOW, as a window manager sends it when its close button is pressed.
  void request_close(unsigned long window);
  // Gives `window` the keyboard focus and types the key named like an X keysym ("Return").
  void press_key(unsigned long window, const char* keysym);
  XWindowShot grab(unsigned long window);

 private:
  std::string title_of(unsigned long window);
  void* display_ = nullptr;
};

}  // namespace orvi::test
