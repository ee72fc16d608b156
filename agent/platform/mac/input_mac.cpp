#include "agent/platform/mac/input_mac.h"

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/platform/utf8.h"

namespace orvi {
namespace {

using mac::EventFlags;
using mac::KeyCode;
using mac::MouseButton;
using mac::MouseEventType;

struct Modifier {
  std::string_view name;
  EventFlags flag;
  KeyCode key_code;
};

// The agent's modifier names ("win" is the Windows key, Command on a Mac).
constexpr Modifier MODIFIERS[] = {
    {"shift", mac::FLAG_SHIFT, 56},     {"ctrl", mac::FLAG_CONTROL, 59},
    {"control", mac::FLAG_CONTROL, 59}, {"alt", mac::FLAG_OPTION, 58},
    {"option", mac::FLAG_OPTION, 58},   {"command", mac::FLAG_COMMAND, 55},
    {"cmd", mac::FLAG_COMMAND, 55},     {"win", mac::FLAG_COMMAND, 55},
    {"meta", mac::FLAG_COMMAND, 55},
};

// Keys of the agent's table beyond the macOS key table. The agent's "delete" is the forward
// delete; the Mac's key of that name erases backwards and is the agent's "backspace".
constexpr std::pair<std::string_view, KeyCode> MORE_KEYS[] = {
    {"delete", 117},  {"home", 115}, {"end", 119}, {"pageup", 116}, {"pagedown", 121},
    {"capslock", 57}, {"f1", 122},   {"f2", 120},  {"f3", 99},      {"f4", 118},
    {"f5", 96},       {"f6", 97},    {"f7", 98},   {"f8", 100},     {"f9", 101},
    {"f10", 109},     {"f11", 103},  {"f12", 111}, {"f13", 105},    {"f14", 107},
    {"f15", 113},     {"f16", 106},  {"f17", 64},  {"f18", 79},     {"f19", 80},
    {"f20", 90},
};

const Modifier* modifier_of(std::string_view name) {
  for (const Modifier& m : MODIFIERS) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::optional<KeyCode> key_code_of(std::string_view name) {
  for (const auto& [key, code] : MORE_KEYS) {
    if (key == name) return code;
  }
  return mac::key_code_of(name);
}

std::u16string utf16(std::u32string_view chars) {
  std::u16string out;
  for (char32_t c : chars) {
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

MouseButton button_of(const std::string& name) {
  if (name == "right") return MouseButton::right;
  if (name == "middle") return MouseButton::center;
  return MouseButton::left;
}

MouseEventType event_type(MouseButton button, int phase /* 0 down, 1 up, 2 dragged */) {
  static constexpr MouseEventType TYPES[3][3] = {
      {MouseEventType::left_down, MouseEventType::left_up, MouseEventType::left_dragged},
      {MouseEventType::right_down, MouseEventType::right_up, MouseEventType::right_dragged},
      {MouseEventType::other_down, MouseEventType::other_up, MouseEventType::other_dragged},
  };
  return TYPES[static_cast<int>(button)][phase];
}

class MacInput final : public InputSynthesizer {
 public:
  explicit MacInput(std::unique_ptr<mac::EventPoster> poster) : poster_(std::move(poster)) {}

  void move_to(int x, int y) override {
    at_ = {double(x), double(y)};
    mac::move_cursor(*poster_, at_);
    // Applications follow a drag through drag events, not through the cursor alone.
    if (!held_.empty()) mouse(event_type(*held_.begin(), 2), *held_.begin());
  }

  void button_down(const std::string& button) override {
    const MouseButton b = button_of(button);
    held_.insert(b);
    mouse(event_type(b, 0), b);
  }

  void button_up(const std::string& button) override {
    const MouseButton b = button_of(button);
    held_.erase(b);
    mouse(event_type(b, 1), b);
  }

  // The second click carries click state 2, which is what makes it a double click on a Mac.
  void double_click(int x, int y, const std::string& button, double interval_s) override {
    move_to(x, y);
    const MouseButton b = button_of(button);
    for (int click = 1; click <= 2; ++click) {
      if (click == 2) std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
      for (int phase = 0; phase < 2; ++phase) {
        const mac::OwnedEvent event(*poster_, poster_->mouse_event(event_type(b, phase), at_, b));
        if (!event) continue;
        poster_->set_click_count(event.get(), click);
        post(event.get(), modifiers_ != 0);
      }
    }
  }

  void wheel(int notches_up) override {
    mac::post_event(*poster_, poster_->scroll_event(notches_up), flags_if_held());
  }

  void key_down(const std::string& key) override { key_event(key, true); }
  void key_up(const std::string& key) override { key_event(key, false); }

  void type_text(const std::string& text) override {
    for (char32_t c : decode_utf8(text)) {
      const std::u16string chars = utf16(std::u32string_view(&c, 1));
      unicode_key(chars, true);
      unicode_key(chars, false);
    }
  }

 private:
  std::optional<EventFlags> flags_if_held() const {
    return modifiers_ != 0 ? std::optional<EventFlags>(modifiers_) : std::nullopt;
  }

  void post(mac::EventPoster::Event event, bool with_flags) {
    if (with_flags) poster_->set_flags(event, modifiers_);
    poster_->post(event);
  }

  void mouse(MouseEventType type, MouseButton button) {
    mac::post_event(*poster_, poster_->mouse_event(type, at_, button), flags_if_held());
  }

  void key_event(const std::string& key, bool down) {
    if (const Modifier* m = modifier_of(key)) {
      if (down) {
        modifiers_ |= m->flag;
      } else {
        modifiers_ &= ~m->flag;
      }
      mac::post_event(*poster_, poster_->keyboard_event(m->key_code, down), modifiers_);
      return;
    }
    if (const auto code = key_code_of(key)) {
      mac::post_event(*poster_, poster_->keyboard_event(*code, down), modifiers_);
      return;
    }
    const std::u32string chars = decode_utf8(key);
    if (chars.size() == 1 && chars[0] >= 0x20 && chars[0] != 0xFFFD) {
      unicode_key(utf16(chars), down);
      return;
    }
    throw std::runtime_error("unknown key name \"" + key + "\"");
  }

  // Key code 0 carries the characters; the layout's meaning of the code does not matter.
  void unicode_key(const std::u16string& chars, bool down) {
    const mac::OwnedEvent event(*poster_, poster_->keyboard_event(0, down));
    if (!event) return;
    poster_->set_unicode_string(event.get(), chars);
    post(event.get(), true);
  }

  const std::unique_ptr<mac::EventPoster> poster_;
  mac::Point at_;
  std::set<MouseButton> held_;
  EventFlags modifiers_ = 0;
};

}  // namespace

std::unique_ptr<InputSynthesizer> make_mac_input(std::unique_ptr<mac::EventPoster> poster) {
  return std::make_unique<MacInput>(std::move(poster));
}

std::unique_ptr<InputSynthesizer> open_mac_input(const MacFrameworkPaths& paths) {
  auto poster = mac::open_core_graphics_events(paths);
  if (!poster) return nullptr;
  return make_mac_input(std::move(poster));
}

}  // namespace orvi
