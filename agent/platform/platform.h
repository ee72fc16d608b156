#pragma once
// The operating-system seam of the agent. Everything that touches the OS goes through a
// Platform: one back-end per OS is chosen in CMake and made by make_native_platform();
// tests construct others (for example a macOS-like platform over our fake frameworks).
//
// Life cycle: made once per process before the engine, outlives every engine, used from
// any thread (implementations keep no mutable state or guard it themselves).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvi {

// A rectangle of the desktop in input coordinates.
struct CaptureArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CaptureArea&) const = default;
};

// Packed 8-bit RGB, rows without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// One open connection to the screen, reused for every grab of one worker.
class GrabContext {
 public:
  virtual ~GrabContext() = default;
  // Throws std::runtime_error with a readable text when the grab fails.
  virtual RgbImage grab(const CaptureArea& area) = 0;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Opens the display. Throws std::runtime_error when that is impossible.
  virtual std::unique_ptr<GrabContext> open() = 0;
  // The combined desktop first, then each monitor. Throws like open().
  virtual std::vector<CaptureArea> list_areas() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // "windows", "macos", "linux", another system's own name, or "desktop".
  virtual std::string name() const = 0;
  virtual std::string host_name() const = 0;
  virtual std::string os_version() const = 0;
  virtual std::string model() const = 0;

  // macOS privacy facilities. std::nullopt when the system does not offer the call or the
  // call fails; platforms without them keep these defaults.
  virtual std::optional<bool> ax_is_process_trusted() const { return std::nullopt; }
  virtual std::optional<bool> ax_is_process_trusted_with_prompt() const { return std::nullopt; }
  virtual std::optional<bool> preflight_screen_capture() const { return std::nullopt; }
  virtual std::optional<bool> request_screen_capture() const { return std::nullopt; }

  virtual std::unique_ptr<ScreenGrabber> screen_grabber() const = 0;
};

std::unique_ptr<Platform> make_native_platform();

// The monitor a single screenshot or the capture loop uses: the first physical monitor,
// or the combined desktop when none is listed besides it.
CaptureArea primary_area(const std::vector<CaptureArea>& areas);

}  // namespace orvi
