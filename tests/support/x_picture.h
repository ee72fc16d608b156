#pragma once
// A known picture on an X display: an override-redirect window over the whole root window,
// painted with coloured rectangles, kept while the object lives.

#include <cstdint>
#include <string>
#include <vector>

namespace orvi::test {

struct ColorRect {
  int x, y, width, height;
  std::uint32_t rgb;  // 0xRRGGBB
};

class XPicture {
 public:
  XPicture(const std::string& display, const std::vector<ColorRect>& rects);
  ~XPicture();
  XPicture(const XPicture&) = delete;
  XPicture& operator=(const XPicture&) = delete;

  // Adds a monitor (XRandR 1.5) with this geometry; monitors added are listed before the
  // server's own.
  void add_monitor(const std::string& name, int x, int y, int width, int height);

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long pixmap_ = 0;
};

}  // namespace orvi::test
