#include "host/platform/linux/xtest_events.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/x11/input_x11.h"
#include "host/platform/linux/screen_change_hint.h"

namespace orvi::host {
namespace {

using mac::EventFlags;
using mac::MouseButton;
using mac::MouseEventType;

// Pressed in this order, released in the reverse one.
constexpr std::pair<EventFlags, const char*> MODIFIER_KEYS[] = {
    {mac::FLAG_COMMAND, "ctrl"},
    {mac::FLAG_CONTROL, "ctrl"},
    {mac::FLAG_OPTION, "alt"},
    {mac::FLAG_SHIFT, "shift"},
};

constexpr mac::KeyCode MAC_DELETE = 51;

struct PendingEvent {
  enum class Kind { mouse, key, scroll } kind;
  MouseEventType type{};
  mac::Point at{};
  MouseButton button{};
  mac::KeyCode key_code = 0;
  bool down = false;
  std::int32_t lines = 0;
  EventFlags flags = 0;
};

const char* button_name(MouseButton button) {
  switch (button) {
    case MouseButton::right:
      return "right";
    case MouseButton::center:
      return "middle";
    default:
      return "left";
  }
}

int pixel(double points) {
  return static_cast<int>(std::lround(points));
}

class XTestEvents final : public mac::EventPoster {
 public:
  explicit XTestEvents(std::unique_ptr<InputSynthesizer> input) : input_(std::move(input)) {}

  Event mouse_event(MouseEventType type, mac::Point at, MouseButton button) override {
    return new PendingEvent{PendingEvent::Kind::mouse, type, at, button};
  }
  Event keyboard_event(mac::KeyCode key_code, bool down) override {
    auto* event = new PendingEvent{PendingEvent::Kind::key};
    event->key_code = key_code;
    event->down = down;
    return event;
  }
  Event scroll_event(std::int32_t lines) override {
    auto* event = new PendingEvent{PendingEvent::Kind::scroll};
    event->lines = lines;
    return event;
  }
  void set_flags(Event event, EventFlags flags) override {
    static_cast<PendingEvent*>(event)->flags = flags;
  }
  void set_click_count(Event, std::int64_t) override {}
  void set_unicode_string(Event, const std::u16string&) override {}
  void release(Event event) override { delete static_cast<PendingEvent*>(event); }
  void warp(mac::Point at) override { input_->move_to(pixel(at.x), pixel(at.y)); }
  void associate(bool) override {}

  void post(Event event) override {
    const auto& e = *static_cast<const PendingEvent*>(event);
    switch (e.kind) {
      case PendingEvent::Kind::mouse:
        post_mouse(e);
        break;
      case PendingEvent::Kind::scroll:
        input_->wheel(e.lines);
        break;
      case PendingEvent::Kind::key:
        post_key(e);
        break;
    }
    note_screen_may_change();
  }

 private:
  void post_mouse(const PendingEvent& e) {
    input_->move_to(pixel(e.at.x), pixel(e.at.y));
    switch (e.type) {
      case MouseEventType::left_down:
      case MouseEventType::right_down:
      case MouseEventType::other_down:
        input_->button_down(button_name(e.button));
        break;
      case MouseEventType::left_up:
      case MouseEventType::right_up:
      case MouseEventType::other_up:
        input_->button_up(button_name(e.button));
        break;
      default:
        break;
    }
  }

  void post_key(const PendingEvent& e) {
    // The Mac's delete key erases backwards: X calls that BackSpace, and Delete the other one.
    const auto name = e.key_code == MAC_DELETE ? std::optional<std::string_view>("backspace")
                                               : mac::key_name_of(e.key_code);
    if (!name) return;
    std::vector<const char*> modifiers;
    for (const auto& [flag, key] : MODIFIER_KEYS) {
      if ((e.flags & flag) && (modifiers.empty() || modifiers.back() != std::string_view(key))) {
        modifiers.push_back(key);
      }
    }
    if (e.down) {
      for (const char* key : modifiers) input_->key_down(key);
      input_->key_down(std::string(*name));
    } else {
      input_->key_up(std::string(*name));
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) input_->key_up(*it);
    }
  }

  const std::unique_ptr<InputSynthesizer> input_;
};

}  // namespace

std::unique_ptr<mac::EventPoster> make_xtest_events(std::unique_ptr<InputSynthesizer> input) {
  return std::make_unique<XTestEvents>(std::move(input));
}

std::unique_ptr<mac::EventPoster> open_xtest_events() {
  return make_xtest_events(open_x11_input());
}

}  // namespace orvi::host
