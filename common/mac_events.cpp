/*
 * Reaches the CoreGraphics event functions at run time and puts them behind the EventPoster
 * interface. open_core_graphics_events returns a poster only when all ten functions were found, so
 * its methods call the pointers without checks. post_event, move_cursor and the key lookups work
 * through any EventPoster. A test poster can therefore stand in for the real one.
 */
#include "common/mac_events.h"

#include <cstdint>

#include "common/dl_library.h"

namespace orvi::mac {
namespace {

// The virtual key codes of the macOS key table, in the order of the key rows; a code named
// twice ("enter" and "return") gives its first name back.
constexpr std::pair<std::string_view, KeyCode> KEY_CODES[] = {
    {"a", 0},       {"s", 1},      {"d", 2},       {"f", 3},          {"h", 4},       {"g", 5},
    {"z", 6},       {"x", 7},      {"c", 8},       {"v", 9},          {"b", 11},      {"q", 12},
    {"w", 13},      {"e", 14},     {"r", 15},      {"y", 16},         {"t", 17},      {"1", 18},
    {"2", 19},      {"3", 20},     {"4", 21},      {"6", 22},         {"5", 23},      {"=", 24},
    {"9", 25},      {"7", 26},     {"-", 27},      {"8", 28},         {"0", 29},      {"]", 30},
    {"o", 31},      {"u", 32},     {"[", 33},      {"i", 34},         {"p", 35},      {"enter", 36},
    {"return", 36}, {"l", 37},     {"j", 38},      {"'", 39},         {"k", 40},      {";", 41},
    {"\\", 42},     {",", 43},     {"/", 44},      {"n", 45},         {"m", 46},      {".", 47},
    {"tab", 48},    {"space", 49}, {"delete", 51}, {"backspace", 51}, {"escape", 53}, {"left", 123},
    {"right", 124}, {"down", 125}, {"up", 126},
};
// Adding or removing a key name means changing this count. Where two names share a code,
// key_name_of returns the first, so 36 gives "enter" and 51 gives "delete".
static_assert(std::size(KEY_CODES) == 57);

// Just enough of the C interfaces to call them; the layouts behind the pointers are opaque.
struct CGPoint {
  // Passed by value to the C functions, so it must stay two doubles in this order.
  double x;
  double y;
};
using CGEventRef = void*;
using CGEventSourceRef = void*;
using CGError = std::int32_t;

using CreateMouseEventFn = CGEventRef (*)(CGEventSourceRef, std::uint32_t, CGPoint, std::uint32_t);
using CreateKeyboardEventFn = CGEventRef (*)(CGEventSourceRef, std::uint16_t, bool);
using CreateScrollWheelEvent2Fn = CGEventRef (*)(CGEventSourceRef, std::uint32_t, std::uint32_t,
                                                 std::int32_t, std::int32_t, std::int32_t);
using SetFlagsFn = void (*)(CGEventRef, std::uint64_t);
using SetIntegerValueFieldFn = void (*)(CGEventRef, std::uint32_t, std::int64_t);
using SetUnicodeStringFn = void (*)(CGEventRef, unsigned long, const std::uint16_t*);
using PostFn = void (*)(std::uint32_t, CGEventRef);
using ReleaseFn = void (*)(const void*);
using WarpFn = CGError (*)(CGPoint);
using AssociateFn = CGError (*)(int);

// The tap location given to CGEventPost.
constexpr std::uint32_t HID_EVENT_TAP = 0;
// Scroll units for CGEventCreateScrollWheelEvent2.
constexpr std::uint32_t SCROLL_UNIT_LINE = 1;
// The field number that set_click_count writes through CGEventSetIntegerValueField.
constexpr std::uint32_t MOUSE_EVENT_CLICK_STATE = 1;

class CoreGraphicsEvents final : public EventPoster {
 public:
  // Each function comes from the first of these three that exports it.
  explicit CoreGraphicsEvents(const MacFrameworkPaths& paths)
      : libraries_({&paths.application_services, &paths.core_graphics, &paths.core_foundation}) {}

  bool complete() const {
    return create_mouse_ && create_keyboard_ && create_scroll_ && set_flags_ && set_field_ &&
           set_unicode_ && post_ && release_ && warp_ && associate_;
  }

  // The enum values are cast straight to CoreGraphics' event types and button numbers, so they
  // must match them. The event source is null.
  Event mouse_event(MouseEventType type, Point at, MouseButton button) override {
    return create_mouse_(nullptr, static_cast<std::uint32_t>(type), {at.x, at.y},
                         static_cast<std::uint32_t>(button));
  }
  Event keyboard_event(KeyCode key_code, bool down) override {
    return create_keyboard_(nullptr, key_code, down);
  }
  Event scroll_event(std::int32_t lines) override {
    // One wheel is used; `lines` goes on the first axis and the other two are 0.
    return create_scroll_(nullptr, SCROLL_UNIT_LINE, 1, lines, 0, 0);
  }
  void set_flags(Event event, EventFlags flags) override { set_flags_(event, flags); }
  void set_click_count(Event event, std::int64_t count) override {
    set_field_(event, MOUSE_EVENT_CLICK_STATE, count);
  }
  void set_unicode_string(Event event, const std::u16string& text) override {
    // The length is the count of UTF-16 code units, which is what size() gives for a u16string.
    set_unicode_(event, text.size(), reinterpret_cast<const std::uint16_t*>(text.data()));
  }
  void post(Event event) override { post_(HID_EVENT_TAP, event); }
  void release(Event event) override { release_(event); }
  void warp(Point at) override { warp_({at.x, at.y}); }
  void associate(bool joined) override { associate_(joined ? 1 : 0); }

 private:
  // Declared first: the functions below stay callable while the libraries are held.
  const LibrarySearch libraries_;
  // Each pointer is null when none of the libraries exports its name; complete() checks for that.
  const CreateMouseEventFn create_mouse_ =
      libraries_.function<CreateMouseEventFn>("CGEventCreateMouseEvent");
  const CreateKeyboardEventFn create_keyboard_ =
      libraries_.function<CreateKeyboardEventFn>("CGEventCreateKeyboardEvent");
  const CreateScrollWheelEvent2Fn create_scroll_ =
      libraries_.function<CreateScrollWheelEvent2Fn>("CGEventCreateScrollWheelEvent2");
  const SetFlagsFn set_flags_ = libraries_.function<SetFlagsFn>("CGEventSetFlags");
  const SetIntegerValueFieldFn set_field_ =
      libraries_.function<SetIntegerValueFieldFn>("CGEventSetIntegerValueField");
  const SetUnicodeStringFn set_unicode_ =
      libraries_.function<SetUnicodeStringFn>("CGEventKeyboardSetUnicodeString");
  const PostFn post_ = libraries_.function<PostFn>("CGEventPost");
  const ReleaseFn release_ = libraries_.function<ReleaseFn>("CFRelease");
  const WarpFn warp_ = libraries_.function<WarpFn>("CGWarpMouseCursorPosition");
  const AssociateFn associate_ =
      libraries_.function<AssociateFn>("CGAssociateMouseAndMouseCursorPosition");
};

}  // namespace

// Nothing is posted when the event is null, for example when its creation failed. Without `flags`,
// the event keeps the flags it was created with.
void post_event(EventPoster& poster, EventPoster::Event event, std::optional<EventFlags> flags) {
  const OwnedEvent owned(poster, event);
  if (!owned) return;
  if (flags) poster.set_flags(owned.get(), *flags);
  poster.post(owned.get());
}

// The cursor is moved first, then mouse and cursor are tied together again.
void move_cursor(EventPoster& poster, Point at) {
  poster.warp(at);
  poster.associate(true);
}

// A linear, case-sensitive scan of the 57 entries, so callers must pass the name in lower case.
std::optional<KeyCode> key_code_of(std::string_view lower_case_name) {
  for (const auto& [name, code] : KEY_CODES) {
    if (name == lower_case_name) return code;
  }
  return std::nullopt;
}

std::optional<std::string_view> key_name_of(KeyCode code) {
  for (const auto& [name, key] : KEY_CODES) {
    if (key == code) return name;
  }
  return std::nullopt;
}

std::unique_ptr<EventPoster> open_core_graphics_events(const MacFrameworkPaths& paths) {
  auto events = std::make_unique<CoreGraphicsEvents>(paths);
  // A poster missing any function is destroyed here, and the caller gets null instead of one that
  // works only in part.
  if (!events->complete()) return nullptr;
  return events;
}

}  // namespace orvi::mac
