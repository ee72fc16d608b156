#include "agent/platform/win/screen_win.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/c_handle.h"
#include "agent/platform/win/win_text.h"
#include "agent/platform/win/windows_api.h"

namespace orvi {
namespace {

struct ScreenDcReleaser {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcReleaser>;

using MemoryDc = c_ptr<std::remove_pointer_t<HDC>, DeleteDC>;
using Bitmap = c_ptr<std::remove_pointer_t<HBITMAP>, DeleteObject>;

// A top-down 32-bit DIB section of one size, selected into its own memory DC: BitBlt draws
// into it and the pixels are read straight from its memory.
class DibTarget {
 public:
  DibTarget(HDC screen, int width, int height) : width_(width), height_(height) {
    dc_.reset(CreateCompatibleDC(screen));
    if (!dc_) throw std::runtime_error(last_error_text("CreateCompatibleDC"));

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // negative: rows from the top, as frames are sent
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bitmap_.reset(CreateDIBSection(dc_.get(), &info, DIB_RGB_COLORS, &bits_, nullptr, 0));
    if (!bitmap_ || !bits_) {
      throw std::runtime_error(last_error_text(
          ("CreateDIBSection of " + std::to_string(width) + "x" + std::to_string(height)).c_str()));
    }
    original_ = SelectObject(dc_.get(), bitmap_.get());
    if (!original_ || original_ == HGDI_ERROR) {
      throw std::runtime_error("SelectObject of the capture bitmap failed");
    }
  }

  // GDI refuses to delete a bitmap still selected into a DC, so the DC's original bitmap
  // goes back first; the members then go in reverse order, bitmap before DC.
  ~DibTarget() { SelectObject(dc_.get(), original_); }

  DibTarget(const DibTarget&) = delete;
  DibTarget& operator=(const DibTarget&) = delete;

  HDC dc() const { return dc_.get(); }
  const std::uint8_t* bits() const { return static_cast<const std::uint8_t*>(bits_); }
  bool has_size(int width, int height) const { return width == width_ && height == height_; }

 private:
  int width_;
  int height_;
  MemoryDc dc_;
  Bitmap bitmap_;
  void* bits_ = nullptr;
  HGDIOBJ original_ = nullptr;
};

BOOL CALLBACK add_monitor(HMONITOR, HDC, LPRECT bounds, LPARAM data) {
  // With no DC given, `bounds` is the monitor's rectangle (rcMonitor) on the virtual screen.
  try {
    reinterpret_cast<std::vector<CaptureArea>*>(data)->push_back(
        {bounds->left, bounds->top, bounds->right - bounds->left, bounds->bottom - bounds->top});
    return TRUE;
  } catch (...) {
    return FALSE;  // no exception may cross the system's frames
  }
}

class GdiScreen final : public GrabContext {
 public:
  GdiScreen() : screen_(GetDC(nullptr)) {
    if (!screen_) throw std::runtime_error("GetDC of the screen failed: no desktop to capture");
  }

  std::vector<CaptureArea> list_areas() override {
    const CaptureArea desktop{
        GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
        GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    if (desktop.width <= 0 || desktop.height <= 0) {
      throw std::runtime_error("no screen found: the virtual screen is empty");
    }
    std::vector<CaptureArea> areas{desktop};
    // Should the enumeration stop half-way, the monitors found so far still serve.
    EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&areas));
    return areas;
  }

  ImageView grab(const CaptureArea& area) override {
    if (area.width <= 0 || area.height <= 0 || area.width > INT_MAX / 4) {
      throw std::runtime_error("cannot grab a capture area of " + std::to_string(area.width) + "x" +
                               std::to_string(area.height));
    }
    if (!target_ || !target_->has_size(area.width, area.height)) {
      target_.reset();  // one screen-sized bitmap at a time
      target_ = std::make_unique<DibTarget>(screen_.get(), area.width, area.height);
    }
    // CAPTUREBLT takes layered windows (menus, tooltips, many modern apps) into the image.
    if (!BitBlt(target_->dc(), 0, 0, area.width, area.height, screen_.get(), area.left, area.top,
                SRCCOPY | CAPTUREBLT)) {
      throw std::runtime_error(last_error_text("BitBlt from the screen"));
    }
    // GDI may batch the drawing; the bits are only complete once the batch is flushed.
    GdiFlush();
    return {target_->bits(), area.width, area.height, area.width * 4};
  }

 private:
  ScreenDc screen_;
  std::unique_ptr<DibTarget> target_;  // declared after screen_: goes before the screen DC
};

}  // namespace

std::unique_ptr<GrabContext> open_gdi_screen() {
  return std::make_unique<GdiScreen>();
}

}  // namespace orvi
