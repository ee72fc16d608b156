#include "host/input/input_injector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/json_nesting.h"

namespace orvi::host {
namespace {

using mac::EventFlags;
using mac::MouseButton;
using mac::MouseEventType;
using mac::Point;
using namespace std::chrono_literals;

constexpr auto CLICK_PAUSE = 50ms;
constexpr auto DOUBLE_TAP_PAUSE = 60ms;
constexpr auto DRAG_STEP_PAUSE = 15ms;
constexpr int MAX_SWIPE_STEPS = 24;
constexpr std::int64_t MAX_WHEEL_LINES = 10;

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  return lower;
}

MouseEventType down_type(MouseButton button) {
  return button == MouseButton::right ? MouseEventType::right_down : MouseEventType::left_down;
}
MouseEventType up_type(MouseButton button) {
  return button == MouseButton::right ? MouseEventType::right_up : MouseEventType::left_up;
}
MouseEventType drag_type(MouseButton button) {
  return button == MouseButton::right ? MouseEventType::right_dragged
                                      : MouseEventType::left_dragged;
}

std::string text_of(const nlohmann::json& command, const char* key) {
  const auto it = command.find(key);
  return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json& value_of(const nlohmann::json& command, const char* key) {
  static const nlohmann::json missing;
  const auto it = command.find(key);
  return it != command.end() ? *it : missing;
}

// Empty as soon as one element is not a text.
std::vector<std::string> texts_of(const nlohmann::json& command, const char* key) {
  const auto it = command.find(key);
  if (it == command.end() || !it->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& element : *it) {
    if (!element.is_string()) return {};
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Between 1 and 24 steps, 15 ms apart: a longer swipe is not slowed down further.
int swipe_steps(double duration_ms) {
  const double seconds = duration_ms / 1000;
  const double s = seconds < 5.0 ? std::max(seconds, 0.01) / 0.015 : 5.0 / 0.015;
  const int n = static_cast<int>(s);
  return n > MAX_SWIPE_STEPS - 1 ? MAX_SWIPE_STEPS : std::max(n, 1);
}

}  // namespace

void sleep_for_real(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
}

InputInjector::InputInjector(mac::EventPoster& poster, Pasteboard& pasteboard, Sleeper sleep)
    : poster_(poster), pasteboard_(pasteboard), sleep_(std::move(sleep)) {}

void InputInjector::executeInput(std::string_view command) {
  if (!json_nesting_within(command)) return;
  const nlohmann::json parsed = nlohmann::json::parse(command, nullptr, false);
  if (!parsed.is_object()) return;

  const std::string action = text_of(parsed, "action");
  const Point at{doubleValue(value_of(parsed, "x")), doubleValue(value_of(parsed, "y"))};
  const Point to{doubleValue(value_of(parsed, "x2")), doubleValue(value_of(parsed, "y2"))};
  const double duration_ms = doubleValue(value_of(parsed, "durationMs"));
  const MouseButton button =
      text_of(parsed, "button") == "right" ? MouseButton::right : MouseButton::left;

  if (action == "tap") {
    click(at.x, at.y, button);
  } else if (action == "doubleTap") {
    click(at.x, at.y, button);
    sleep_(DOUBLE_TAP_PAUSE);
    click(at.x, at.y, button);
  } else if (action == "rightClick") {
    click(at.x, at.y, MouseButton::right);
  } else if (action == "swipe" || action == "homeSwipe") {
    swipe(at, to, duration_ms, button);
  } else if (action == "dragStart") {
    drag_button_ = button;
    mac::move_cursor(poster_, at);
    mouse(down_type(button), at, button);
    held_at_ = at;
  } else if (action == "dragMove") {
    mouse(drag_type(drag_button_), at, drag_button_);
    if (held_at_) held_at_ = at;
    sleep_(DRAG_STEP_PAUSE);
  } else if (action == "dragEnd") {
    mac::move_cursor(poster_, at);
    mouse(up_type(drag_button_), at, drag_button_);
    drag_button_ = MouseButton::left;
    held_at_.reset();
  } else if (action == "scroll") {
    scroll(intValue(value_of(parsed, "deltaY")));
  } else if (action == "back") {
    hotkey({"command", "["});
  } else if (action == "home") {
    hotkey({"command", "space"});
  } else if (action == "key") {
    pressKey(text_of(parsed, "key"), texts_of(parsed, "modifiers"));
  } else if (action == "text") {
    const std::string text = text_of(parsed, "text");
    if (!text.empty()) pasteText(text);
  }
}

void InputInjector::click(double x, double y, MouseButton button) {
  const Point at{x, y};
  mac::move_cursor(poster_, at);
  mouse(down_type(button), at, button);
  sleep_(CLICK_PAUSE);
  mouse(up_type(button), at, button);
}

void InputInjector::swipe(Point from, Point to, double duration_ms, MouseButton button) {
  mac::move_cursor(poster_, from);
  mouse(down_type(button), from, button);
  const int n = swipe_steps(duration_ms);
  for (int i = 1; i <= n; ++i) {
    const Point step{from.x + (to.x - from.x) * i / n, from.y + (to.y - from.y) * i / n};
    mouse(drag_type(button), step, button);
    sleep_(DRAG_STEP_PAUSE);
  }
  mouse(up_type(button), to, button);
}

void InputInjector::scroll(std::int64_t deltaY) {
  // Limited before it is negated, so that the lowest 64-bit value cannot overflow.
  const auto lines =
      static_cast<std::int32_t>(-std::clamp(deltaY, -MAX_WHEEL_LINES, MAX_WHEEL_LINES));
  mac::post_event(poster_, poster_.scroll_event(lines));
}

std::optional<mac::KeyCode> InputInjector::keyCode(std::string_view name) {
  return mac::key_code_of(ascii_lower(name));
}

EventFlags InputInjector::modifierFlags(const std::vector<std::string>& names) {
  EventFlags flags = 0;
  for (const std::string& name : names) {
    const std::string lower = ascii_lower(name);
    if (lower == "command" || lower == "cmd" || lower == "meta") {
      flags |= mac::FLAG_COMMAND;
    } else if (lower == "ctrl" || lower == "control") {
      flags |= mac::FLAG_CONTROL;
    } else if (lower == "alt" || lower == "option") {
      flags |= mac::FLAG_OPTION;
    } else if (lower == "shift") {
      flags |= mac::FLAG_SHIFT;
    }
  }
  return flags;
}

void InputInjector::hotkey(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  pressKey(keys.back(), std::vector<std::string>(keys.begin(), keys.end() - 1));
}

void InputInjector::pressKey(const std::string& key, const std::vector<std::string>& modifiers) {
  const auto code = keyCode(key);
  if (!code) return;
  key_stroke(*code, modifierFlags(modifiers));
}

void InputInjector::pasteText(const std::string& text) {
  pasteboard_.clear();
  pasteboard_.set_string(text);
  hotkey({"command", "v"});
}

double InputInjector::doubleValue(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars also reads "inf" and "nan", which are not decimal numbers, and takes a second
  // sign after the one removed.
  if (digits.empty() || digits.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
      (text.starts_with('+') && digits.starts_with('-'))) {
    return 0;
  }
  double parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(parsed))
    return 0;
  return parsed;
}

std::int64_t InputInjector::intValue(const nlohmann::json& value) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value.get<std::uint64_t>(), Limits::max()));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // 2^63 is the first double past the range; the lowest value is exact.
    if (number >= 9223372036854775808.0) return Limits::max();
    if (number <= static_cast<double>(Limits::min())) return Limits::min();
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) return 0;
  std::string_view digits = value.get_ref<const std::string&>();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool negative = digits.starts_with('-') && value.get_ref<const std::string&>()[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Parsed with its sign, so that the lowest value, whose magnitude has no positive twin, reads.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t parsed = 0;
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), parsed);
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) return 0;
  return parsed;
}

void InputInjector::release_held_button() {
  if (!held_at_) return;
  mouse(up_type(drag_button_), *held_at_, drag_button_);
  drag_button_ = MouseButton::left;
  held_at_.reset();
}

void InputInjector::mouse(MouseEventType type, Point at, MouseButton button) {
  mac::post_event(poster_, poster_.mouse_event(type, at, button));
}

// Down and at once up, both with exactly these flags: whatever modifier state the system
// would give the events is replaced.
void InputInjector::key_stroke(mac::KeyCode code, EventFlags flags) {
  mac::post_event(poster_, poster_.keyboard_event(code, true), flags);
  mac::post_event(poster_, poster_.keyboard_event(code, false), flags);
}

}  // namespace orvi::host
