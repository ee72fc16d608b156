// Screen grabs on X11: one display connection per grab context, one MIT-SHM segment reused
// while the grabbed size stays the same, monitors from XRandR. Plain XGetImage is only the
// fallback for servers without MIT-SHM (it costs an order of magnitude more per frame).

#include "agent/platform/x11/screen_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

// Xlib reports protocol errors through one process-wide handler; attaching a shared segment
// is the only request whose failure we need to see synchronously.
std::mutex x_error_lock;
bool x_error_seen = false;
int record_x_error(Display*, XErrorEvent*) {
  x_error_seen = true;
  return 0;
}

bool is_native_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.red_mask == 0xff0000 && image.green_mask == 0x00ff00 &&
         image.blue_mask == 0x0000ff && image.byte_order == LSBFirst;
}

class SharedImage {
 public:
  SharedImage(Display* display, int width, int height) : display_(display) {
    const int screen = DefaultScreen(display);
    image_.reset(XShmCreateImage(display, DefaultVisual(display, screen),
                                 DefaultDepth(display, screen), ZPixmap, nullptr, &info_, width,
                                 height));
    if (!image_) throw std::runtime_error("XShmCreateImage failed");
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) throw std::runtime_error("shmget failed: " + std::string(strerror(errno)));
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    // Marked for removal at once: the segment lives only while it is attached.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      image_->data = nullptr;
      throw std::runtime_error("shmat failed: " + std::string(strerror(errno)));
    }
    info_.readOnly = False;
    std::lock_guard lock(x_error_lock);
    x_error_seen = false;
    auto* previous = XSetErrorHandler(record_x_error);
    const Bool attached = XShmAttach(display, &info_);
    XSync(display, False);
    XSetErrorHandler(previous);
    attached_ = attached && !x_error_seen;
    if (!attached_) throw std::runtime_error("XShmAttach failed");
  }

  ~SharedImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (image_ && image_->data) {
      shmdt(info_.shmaddr);
      image_->data = nullptr;
    }
  }

  XImage* image() const { return image_.get(); }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  ImagePtr image_;
  bool attached_ = false;
};

class X11GrabContext final : public GrabContext {
 public:
  X11GrabContext() : display_(open_display()) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = XShmQueryVersion(display_.get(), &major, &minor, &pixmaps);
    int event_base = 0, error_base = 0;
    has_randr_ = XRRQueryExtension(display_.get(), &event_base, &error_base);
  }

  std::vector<CaptureArea> list_areas() override {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    std::vector<CaptureArea> monitors;
    if (has_randr_) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count);
      for (int i = 0; i < count; ++i) {
        monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
      }
      if (info) XRRFreeMonitors(info);
    }
    Screen* screen = DefaultScreenOfDisplay(d);
    CaptureArea all{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
    if (!monitors.empty()) {
      int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
      for (const auto& m : monitors) {
        left = std::min(left, m.left);
        top = std::min(top, m.top);
        right = std::max(right, m.left + m.width);
        bottom = std::max(bottom, m.top + m.height);
      }
      all = {left, top, right - left, bottom - top};
    }
    std::vector<CaptureArea> areas{all};
    areas.insert(areas.end(), monitors.begin(), monitors.end());
    return areas;
  }

  ImageView grab(const CaptureArea& area) override {
    if (area.width <= 0 || area.height <= 0) throw std::runtime_error("empty capture area");
    Display* d = display_.get();
    XImage* image = nullptr;
    if (use_shm_) {
      try {
        if (!shared_ || shared_->image()->width != area.width ||
            shared_->image()->height != area.height) {
          shared_.reset();
          shared_ = std::make_unique<SharedImage>(d, area.width, area.height);
        }
        if (!XShmGetImage(d, DefaultRootWindow(d), shared_->image(), area.left, area.top,
                          AllPlanes)) {
          throw std::runtime_error("XShmGetImage failed (is the area inside the screen?)");
        }
        image = shared_->image();
      } catch (const std::runtime_error&) {
        // A remote display cannot share memory with us: fall back for good.
        if (shared_) throw;
        use_shm_ = false;
      }
    }
    if (!image) {
      plain_.reset(XGetImage(d, DefaultRootWindow(d), area.left, area.top, area.width, area.height,
                             AllPlanes, ZPixmap));
      if (!plain_) throw std::runtime_error("XGetImage failed (is the area inside the screen?)");
      image = plain_.get();
    }
    if (is_native_bgrx(*image)) {
      return {reinterpret_cast<const std::uint8_t*>(image->data), image->width, image->height,
              image->bytes_per_line};
    }
    return convert(*image);
  }

 private:
  // Any other visual: per-pixel conversion to BGRX (slow, but correct).
  ImageView convert(XImage& image) {
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (!mask) return 0;
      int shift = 0;
      while (!((mask >> shift) & 1UL)) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    converted_.width = image.width;
    converted_.height = image.height;
    converted_.stride = image.width * 4;
    converted_.pixels.resize(static_cast<std::size_t>(converted_.stride) * image.height);
    auto* out = converted_.pixels.data();
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const unsigned long p = XGetPixel(&image, x, y);
        *out++ = channel(p, image.blue_mask);
        *out++ = channel(p, image.green_mask);
        *out++ = channel(p, image.red_mask);
        *out++ = 0;
      }
    }
    return converted_.view();
  }

  DisplayPtr display_;
  bool use_shm_ = false;
  bool has_randr_ = false;
  std::unique_ptr<SharedImage> shared_;
  ImagePtr plain_;
  OwnedImage converted_;
};

}  // namespace

std::unique_ptr<GrabContext> open_x11_screen() {
  return std::make_unique<X11GrabContext>();
}

}  // namespace orvi
