#include "agent/platform/win/input_win.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/input/input_names.h"
#include "agent/platform/win/win_text.h"
#include "agent/platform/win/windows_api.h"

namespace orvi {
namespace {

struct NamedKey {
  std::string_view name;
  WORD vk;
  // Keys of the extended block (arrows, the navigation cluster, Windows keys) need the
  // extended flag, or applications that read scan codes see the numeric keypad instead.
  bool extended;
};

constexpr NamedKey NAMED_KEYS[] = {
    {"space", VK_SPACE, false},
    {"escape", VK_ESCAPE, false},
    {"enter", VK_RETURN, false},
    {"backspace", VK_BACK, false},
    {"delete", VK_DELETE, true},
    {"up", VK_UP, true},
    {"down", VK_DOWN, true},
    {"left", VK_LEFT, true},
    {"right", VK_RIGHT, true},
    {"win", VK_LWIN, true},
    {"command", VK_LWIN, true},
    {"ctrl", VK_CONTROL, false},
    {"alt", VK_MENU, false},
    {"option", VK_MENU, false},
    {"shift", VK_SHIFT, false},
    {"tab", VK_TAB, false},
    {"home", VK_HOME, true},
    {"end", VK_END, true},
    {"pageup", VK_PRIOR, true},
    {"pagedown", VK_NEXT, true},
    {"insert", VK_INSERT, true},
    {"capslock", VK_CAPITAL, false},
    {"numlock", VK_NUMLOCK, true},
    {"scrolllock", VK_SCROLL, false},
    {"printscreen", VK_SNAPSHOT, true},
    {"pause", VK_PAUSE, false},
    {"contextmenu", VK_APPS, true},
};

// A key as SendInput takes it: a virtual key, or UTF-16 units typed as themselves.
struct WinKey {
  WORD vk = 0;
  bool extended = false;
  std::wstring units;
};

std::optional<WinKey> resolve(const std::string& name) {
  for (const auto& key : NAMED_KEYS) {
    if (name == key.name) return WinKey{key.vk, key.extended, {}};
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return WinKey{static_cast<WORD>(VK_F1 + n - 1), false, {}};
  }
  const std::wstring units = to_utf16(name);
  const bool one_char = units.size() == 1 || (units.size() == 2 && IS_HIGH_SURROGATE(units[0]));
  if (!one_char || units[0] < 0x20) return std::nullopt;
  if (units.size() == 1) {
    // A character on the layout's unshifted level is its key; anything else (a capital, a
    // character behind AltGr or not on the layout) is sent as the character itself, so that
    // it means the same whatever modifiers the chord holds.
    const SHORT scan = VkKeyScanW(units[0]);
    if (scan != -1 && HIBYTE(scan) == 0) return WinKey{LOBYTE(scan), false, {}};
  }
  return WinKey{0, false, units};
}

INPUT key_event(WORD vk, bool extended, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
  return input;
}

INPUT unit_event(wchar_t unit, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wScan = unit;
  input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return input;
}

void send(std::vector<INPUT>& inputs) {
  if (inputs.empty()) return;
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  // Blocked when the foreground window belongs to a more privileged process, or on the
  // secure desktop.
  if (sent != inputs.size()) throw std::runtime_error(last_error_text("SendInput"));
}

class Win32Input final : public InputSynthesizer {
 public:
  void move_to(int x, int y) override {
    if (!SetCursorPos(x, y)) throw std::runtime_error(last_error_text("SetCursorPos"));
  }

  void button_down(const std::string& button) override {
    mouse_event(static_cast<DWORD>(mouse_event_flag(button, ButtonPhase::down)), 0, 0, 0, 0);
  }

  void button_up(const std::string& button) override {
    mouse_event(static_cast<DWORD>(mouse_event_flag(button, ButtonPhase::up)), 0, 0, 0, 0);
  }

  void wheel(int notches_up) override {
    mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(notches_up * WHEEL_DELTA), 0);
  }

  void key_down(const std::string& key) override { send_key(key, false); }
  void key_up(const std::string& key) override { send_key(key, true); }

  void type_text(const std::string& text) override {
    const std::wstring units = to_utf16(text);
    std::vector<INPUT> inputs;
    inputs.reserve(units.size() * 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const wchar_t unit = units[i];
      if (unit == L'\r' && i + 1 < units.size() && units[i + 1] == L'\n') continue;
      if (unit == L'\r' || unit == L'\n' || unit == L'\t') {
        const WORD vk = unit == L'\t' ? VK_TAB : VK_RETURN;
        inputs.push_back(key_event(vk, false, false));
        inputs.push_back(key_event(vk, false, true));
      } else if (unit >= 0x20 && unit != 0x7F) {
        inputs.push_back(unit_event(unit, false));
        inputs.push_back(unit_event(unit, true));
      }
    }
    // One call: the system inserts the whole text without user input in between.
    send(inputs);
  }

 private:
  static void send_key(const std::string& name, bool up) {
    const auto key = resolve(name);
    if (!key) throw std::runtime_error("unknown key name \"" + name + "\"");
    std::vector<INPUT> inputs;
    if (key->units.empty()) {
      inputs.push_back(key_event(key->vk, key->extended, up));
    } else {
      for (wchar_t unit : key->units) inputs.push_back(unit_event(unit, up));
    }
    send(inputs);
  }
};

}  // namespace

std::unique_ptr<InputSynthesizer> open_win_input() {
  return std::make_unique<Win32Input>();
}

}  // namespace orvi
