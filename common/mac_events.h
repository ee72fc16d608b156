#pragma once
// System input events with the meaning CoreGraphics gives them, for the host app's injection
// and the agent's own macOS input. EventPoster is the seam: CoreGraphics loaded at run time
// on a Mac (and over our fake framework library in the tests), XTest in the host's Linux
// stand-in, a recorder in unit tests.
//
// An event is made, given its flags, posted at the HID event tap and released by its maker;
// a creation can fail (nullptr), and that event is then skipped. Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mac_framework_paths.h"

namespace orvi::mac {

// CGEventType values of the mouse events used.
enum class MouseEventType : std::uint32_t {
  left_down = 1,
  left_up = 2,
  right_down = 3,
  right_up = 4,
  left_dragged = 6,
  right_dragged = 7,
  other_down = 25,
  other_up = 26,
  other_dragged = 27,
};

// CGMouseButton.
enum class MouseButton : std::uint32_t { left = 0, right = 1, center = 2 };

// CGEventFlags of the modifiers.
using EventFlags = std::uint64_t;
inline constexpr EventFlags FLAG_SHIFT = 0x20000;
inline constexpr EventFlags FLAG_CONTROL = 0x40000;
inline constexpr EventFlags FLAG_OPTION = 0x80000;
inline constexpr EventFlags FLAG_COMMAND = 0x100000;

// Global display coordinates in points, origin at the top-left corner of the main display.
struct Point {
  double x = 0;
  double y = 0;
};

using KeyCode = std::uint16_t;

class EventPoster {
 public:
  // Opaque; nullptr when it could not be made.
  using Event = void*;

  virtual ~EventPoster() = default;
  virtual Event mouse_event(MouseEventType type, Point at, MouseButton button) = 0;
  virtual Event keyboard_event(KeyCode key_code, bool down) = 0;
  // In line units, one wheel; positive scrolls up.
  virtual Event scroll_event(std::int32_t lines) = 0;
  virtual void set_flags(Event event, EventFlags flags) = 0;
  // The click state of a mouse event: 2 on the second click of a double click.
  virtual void set_click_count(Event event, std::int64_t count) = 0;
  // The characters a keyboard event types, whatever its key code means in the current layout.
  virtual void set_unicode_string(Event event, const std::u16string& text) = 0;
  // At the HID event tap.
  virtual void post(Event event) = 0;
  virtual void release(Event event) = 0;
  // Moves the cursor without an event.
  virtual void warp(Point at) = 0;
  // Joins (true) or parts the mouse and the cursor.
  virtual void associate(bool joined) = 0;
};

// Owns one event: released once, whatever happens after its creation.
class OwnedEvent {
 public:
  OwnedEvent(EventPoster& poster, EventPoster::Event event) : poster_(poster), event_(event) {}
  ~OwnedEvent() {
    if (event_) poster_.release(event_);
  }
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;

  EventPoster::Event get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  EventPoster& poster_;
  EventPoster::Event event_;
};

// Posts `event` with `flags` (when given) and releases it; a failed creation posts nothing.
void post_event(EventPoster& poster, EventPoster::Event event,
                std::optional<EventFlags> flags = std::nullopt);

// The cursor to `at`, with the mouse joined to it, as before a click or a drag.
void move_cursor(EventPoster& poster, Point at);

// The virtual key code of a key name of the macOS key table (lower-case names, as
// "enter", "left", "[", "a"); std::nullopt for any other name.
std::optional<KeyCode> key_code_of(std::string_view lower_case_name);
// The first name of `code` in that table.
std::optional<std::string_view> key_name_of(KeyCode code);

// The CoreGraphics event functions, loaded once and kept loaded; nullptr when any of them is
// missing.
std::unique_ptr<EventPoster> open_core_graphics_events(const MacFrameworkPaths& paths = {});

}  // namespace orvi::mac
