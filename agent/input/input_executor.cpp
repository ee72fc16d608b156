// Remote input: one command at a time from the frame the controller saw to the platform's
// synthesizer, and the drag state between commands.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "agent/input/input_executor.h"

#include "agent/core/message_fields.h"
#include "agent/core/permissions.h"
#include "agent/input/coordinates.h"
#include "agent/input/input_fields.h"
#include "agent/input/input_names.h"
#include "agent/stream/frame_accounting.h"

namespace orvi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double DOUBLE_CLICK_INTERVAL_S = 0.05;
// A smoothed drag move takes one cursor step per 18 pixels, at most six, 1 ms apart.
constexpr std::int64_t SMOOTH_STEP_PX = 18;
constexpr std::int64_t MAX_SMOOTH_STEPS = 6;
constexpr auto SMOOTH_STEP_PAUSE = std::chrono::milliseconds(1);
// A swipe moves the pointer this often on its way, so that applications see a gesture
// rather than a jump.
constexpr double SWIPE_STEP_S = 0.01;

int rounded(double value) {
  return static_cast<int>(std::clamp(round_half_even(value), -2147483648.0, 2147483647.0));
}

}  // namespace

InputExecutor::InputExecutor(const Platform& platform, const FrameAccounting& frames,
                             const std::atomic<bool>& running, Hooks hooks)
    : platform_(platform), frames_(frames), running_(running), hooks_(std::move(hooks)) {}

void InputExecutor::handle_input(const nlohmann::json& message) {
  std::lock_guard lock(input_lock_);
  execute_input(message);
}

void InputExecutor::execute_input(const nlohmann::json& message) {
  const std::string action = text_field(message, "action");
  const double duration_s = duration_seconds(message);
  // One snapshot for the whole command: a frame sent meanwhile must not mix two geometries.
  const FrameGeometry geometry = frames_.geometry();
  const int x = scale_x(geometry, coordinate_field(message, "x"));
  const int y = scale_y(geometry, coordinate_field(message, "y"));
  const int x2 = scale_x(geometry, coordinate_field(message, "x2"));
  const int y2 = scale_y(geometry, coordinate_field(message, "y2"));
  const std::string button = normalize_button(text_field(message, "button"));

  if (platform_.offers_host_bridge() && input_bridge_enabled()) {
    // The host app holds the Accessibility permission and posts the events itself.
    hooks_.send_macos_input_bridge(message, action, x, y, x2, y2, duration_s, button);
    return;
  }

  if (action == "tap") {
    click(geometry, x, y, button);
  } else if (action == "doubleTap") {
    const Point at = absolute_point(geometry, x, y);
    synthesizer().double_click(at.x, at.y, button, DOUBLE_CLICK_INTERVAL_S);
  } else if (action == "rightClick") {
    click(geometry, x, y, "right");
  } else if (action == "swipe" || action == "homeSwipe") {
    move_pointer(geometry, x, y, false);
    drag_to(absolute_point(geometry, x, y), absolute_point(geometry, x2, y2), button, duration_s);
  } else if (action == "dragStart") {
    hooks_.enter_fast_frame_mode();
    release_drag_locked();
    move_pointer(geometry, x, y, false);
    mouse_down(button);
    dragging_ = true;
    drag_button_ = button;
  } else if (action == "dragMove") {
    hooks_.enter_fast_frame_mode();
    if (!dragging_) {
      // The controller missed its dragStart: press where the pointer is and carry on.
      mouse_down(button);
      dragging_ = true;
      drag_button_ = button;
    }
    move_pointer(geometry, x, y, true);
  } else if (action == "dragEnd") {
    hooks_.enter_fast_frame_mode();
    if (dragging_) {
      move_pointer(geometry, x, y, true);
      mouse_up(drag_button_);
    } else {
      move_pointer(geometry, x, y, false);
      mouse_up(button);
    }
    dragging_ = false;
    drag_button_ = "left";
  } else if (action == "scroll") {
    // A positive deltaY scrolls down, towards the end of the content.
    const std::int64_t notches = scroll_notches(message);
    if (notches != 0) synthesizer().wheel(static_cast<int>(-notches));
  } else if (action == "back") {
    hotkey(platform_.back_keys());
  } else if (action == "home") {
    press_home();
  } else if (action == "key") {
    const std::string key = text_field(message, "key");
    if (key.empty()) return;
    std::vector<std::string> chord = modifier_names(message);
    if (chord.empty()) {
      press(normalize_key(key));
    } else {
      chord.push_back(key);
      hotkey(chord);
    }
  } else if (action == "text") {
    const std::string text = text_field(message, "text");
    if (!text.empty()) input_text(text);
  }
  // Any other action is not ours to know; it still counts as carried out.
}

void InputExecutor::move_pointer(const FrameGeometry& geometry, int x, int y, bool smooth) {
  const Point target = absolute_point(geometry, x, y);
  InputSynthesizer& synth = synthesizer();
  if (smooth && pointer_pos_ && platform_.smooths_drag_moves()) {
    // A few intermediate cursor positions let applications follow a drag that would otherwise
    // jump; the whole move costs at most 6 ms.
    const Point from = *pointer_pos_;
    const std::int64_t dx = static_cast<std::int64_t>(target.x) - from.x;
    const std::int64_t dy = static_cast<std::int64_t>(target.y) - from.y;
    const std::int64_t distance = std::max(std::llabs(dx), std::llabs(dy));
    const std::int64_t steps =
        std::clamp<std::int64_t>(distance / SMOOTH_STEP_PX, 1, MAX_SMOOTH_STEPS);
    for (std::int64_t step = 1; step <= steps; ++step) {
      synth.move_to(rounded(from.x + static_cast<double>(dx * step) / static_cast<double>(steps)),
                    rounded(from.y + static_cast<double>(dy * step) / static_cast<double>(steps)));
      if (steps > 1) std::this_thread::sleep_for(SMOOTH_STEP_PAUSE);
    }
  } else {
    synth.move_to(target.x, target.y);
  }
  pointer_pos_ = target;
}

void InputExecutor::mouse_down(const std::string& button) {
  synthesizer().button_down(button);
}

void InputExecutor::mouse_up(const std::string& button) {
  synthesizer().button_up(button);
}

void InputExecutor::click(const FrameGeometry& geometry, int x, int y, const std::string& button) {
  move_pointer(geometry, x, y, false);
  mouse_down(button);
  mouse_up(button);
}

void InputExecutor::drag_to(Point from, Point to, const std::string& button, double duration_s) {
  InputSynthesizer& synth = synthesizer();
  const std::uint64_t epoch = gesture_epoch();
  synth.button_down(button);
  try {
    const auto start = Clock::now();
    const int steps = std::max(1, static_cast<int>(duration_s / SWIPE_STEP_S));
    for (int step = 1; step <= steps; ++step) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(duration_s * step / steps));
      // A closing connection or a stopping engine must not wait up to five seconds for a
      // gesture: it ends where the pointer is, button released, instead of being played out.
      if (!wait_for_gesture_step(epoch, due)) break;
      const double t = static_cast<double>(step) / steps;
      synth.move_to(rounded(from.x + (static_cast<double>(to.x) - from.x) * t),
                    rounded(from.y + (static_cast<double>(to.y) - from.y) * t));
    }
  } catch (...) {
    // Never leave the button held because a move failed.
    try {
      synth.button_up(button);
    } catch (...) {
    }
    throw;
  }
  synth.button_up(button);
}

std::uint64_t InputExecutor::gesture_epoch() const {
  std::lock_guard lock(gesture_lock_);
  return gesture_epoch_;
}

bool InputExecutor::wait_for_gesture_step(std::uint64_t epoch, Clock::time_point due) {
  std::unique_lock lock(gesture_lock_);
  return !gesture_changed_.wait_until(lock, due,
                                      [&] { return !running_ || gesture_epoch_ != epoch; });
}

void InputExecutor::end_gestures() {
  {
    std::lock_guard lock(gesture_lock_);
    ++gesture_epoch_;
  }
  gesture_changed_.notify_all();
}

void InputExecutor::release_drag() {
  std::lock_guard lock(input_lock_);
  release_drag_locked();
}

void InputExecutor::release_drag_locked() {
  if (dragging_ && synthesizer_) {
    try {
      synthesizer_->button_up(drag_button_);
    } catch (...) {
      // The drag ends either way; a failed release cannot be retried meaningfully.
    }
  }
  dragging_ = false;
  drag_button_ = "left";
}

void InputExecutor::hotkey(const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const auto& key : keys) {
    std::string name = normalize_key(key);
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) return;
  InputSynthesizer& synth = synthesizer();
  std::size_t down = 0;
  std::exception_ptr failure;
  try {
    for (; down < names.size(); ++down) synth.key_down(names[down]);
  } catch (...) {
    failure = std::current_exception();
  }
  // Released in reverse order, and all of them even when one fails: a modifier left held
  // would change every key the user presses afterwards.
  while (down > 0) {
    try {
      synth.key_up(names[--down]);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void InputExecutor::press(const std::string& key) {
  InputSynthesizer& synth = synthesizer();
  synth.key_down(key);
  synth.key_up(key);
}

void InputExecutor::press_home() {
  hotkey(platform_.home_keys());
}

InputSynthesizer& InputExecutor::synthesizer() {
  if (!synthesizer_) {
    synthesizer_ = platform_.open_input();
    if (!synthesizer_) throw std::runtime_error("input control is not available on this system");
  }
  return *synthesizer_;
}

Clipboard& InputExecutor::clipboard() {
  if (!clipboard_) {
    clipboard_ = platform_.open_clipboard();
    if (!clipboard_) throw std::runtime_error("the clipboard is not available on this system");
  }
  return *clipboard_;
}

}  // namespace orvi
