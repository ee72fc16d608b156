#include "agent/platform/x11/input_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_handle.h"
#include "agent/platform/utf8.h"
#include "common/x11/x_display.h"
#include "common/x11/x_errors.h"

namespace orvi {
namespace {

constexpr std::pair<std::string_view, KeySym> NAMED_KEYS[] = {
    {"space", XK_space},       {"escape", XK_Escape},
    {"enter", XK_Return},      {"backspace", XK_BackSpace},
    {"delete", XK_Delete},     {"up", XK_Up},
    {"down", XK_Down},         {"left", XK_Left},
    {"right", XK_Right},       {"win", XK_Super_L},
    {"command", XK_Super_L},   {"ctrl", XK_Control_L},
    {"alt", XK_Alt_L},         {"option", XK_Alt_L},
    {"shift", XK_Shift_L},     {"tab", XK_Tab},
    {"home", XK_Home},         {"end", XK_End},
    {"pageup", XK_Prior},      {"pagedown", XK_Next},
    {"insert", XK_Insert},     {"capslock", XK_Caps_Lock},
    {"numlock", XK_Num_Lock},  {"scrolllock", XK_Scroll_Lock},
    {"printscreen", XK_Print}, {"pause", XK_Pause},
    {"contextmenu", XK_Menu},
};

// Latin-1 characters have keysyms equal to their code points; every other character has
// the Unicode keysym 0x01000000 + code point, which X clients translate back.
KeySym keysym_for_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

std::optional<KeySym> keysym_for_name(const std::string& name) {
  for (const auto& [key, sym] : NAMED_KEYS) {
    if (name == key) return sym;
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 35) return XK_F1 + (n - 1);
  }
  const std::u32string chars = decode_utf8(name);
  if (chars.size() == 1 && chars[0] >= 0x20 && chars[0] != 0xFFFD) return keysym_for_char(chars[0]);
  return std::nullopt;
}

std::string unknown_key(const std::string& name) {
  return "unknown key name \"" + name + "\"";
}

// The core keyboard mapping as the server has it now: for each key code the keysym without
// and with Shift (indexes 0 and 1 of the first group).
class KeyboardMap {
 public:
  explicit KeyboardMap(Display* display) {
    XDisplayKeycodes(display, &min_, &max_);
    syms_.reset(XGetKeyboardMapping(display, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_));
    if (!syms_ || per_ < 1) throw std::runtime_error("cannot read the keyboard mapping");
  }

  int min() const { return min_; }
  int max() const { return max_; }

  KeySym at(int code, int index) const {
    if (index >= per_) return NoSymbol;
    return syms_.get()[(code - min_) * per_ + index];
  }

  bool unused(int code) const {
    for (int i = 0; i < per_; ++i) {
      if (at(code, i) != NoSymbol) return false;
    }
    return true;
  }

  std::optional<KeyCode> unshifted(KeySym sym) const {
    for (int code = min_; code <= max_; ++code) {
      if (at(code, 0) == sym) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
  }

  std::optional<KeyCode> shifted(KeySym sym) const {
    for (int code = min_; code <= max_; ++code) {
      KeySym with_shift = at(code, 1);
      if (with_shift == NoSymbol) {
        // A key that lists one letter gives its capital with Shift.
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(at(code, 0), &lower, &upper);
        if (lower != upper) with_shift = upper;
      }
      if (with_shift == sym) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
  }

  void assign(KeyCode code, KeySym sym) {
    for (int i = 0; i < per_; ++i) syms_.get()[(code - min_) * per_ + i] = i < 2 ? sym : NoSymbol;
  }

 private:
  int min_ = 0;
  int max_ = 0;
  int per_ = 0;
  c_ptr<KeySym, XFree> syms_;
};

class X11Input final : public InputSynthesizer {
 public:
  X11Input() { connect(); }

  ~X11Input() override {
    if (!x_ || x_->trap.lost()) return;
    Display* d = x_->get();
    for (const auto& [name, code] : held_) XTestFakeKeyEvent(d, code, False, CurrentTime);
    // Borrowed key codes go back to carrying nothing.
    KeySym nothing[2] = {NoSymbol, NoSymbol};
    for (const auto& b : borrowed_) XChangeKeyboardMapping(d, b.code, 2, nothing, 1);
    x_->trap.check();
  }

  void move_to(int x, int y) override {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    sync("moving the pointer");
  }

  void button_down(const std::string& button) override {
    XTestFakeButtonEvent(display(), button_number(button), True, CurrentTime);
    sync("pressing the mouse button");
  }

  void button_up(const std::string& button) override {
    XTestFakeButtonEvent(display(), button_number(button), False, CurrentTime);
    sync("releasing the mouse button");
  }

  void wheel(int notches_up) override {
    const unsigned int button = notches_up > 0 ? 4 : 5;
    for (int i = 0; i < std::abs(notches_up); ++i) {
      XTestFakeButtonEvent(display(), button, True, CurrentTime);
      XTestFakeButtonEvent(display(), button, False, CurrentTime);
    }
    sync("turning the wheel");
  }

  void key_down(const std::string& key) override {
    const auto sym = keysym_for_name(key);
    if (!sym) throw std::runtime_error(unknown_key(key));
    KeyboardMap map = keyboard_map();
    // A character key goes down on a key that gives it without Shift, so that it means the
    // same whatever modifiers the chord holds.
    KeyCode code = 0;
    if (const auto found = map.unshifted(*sym)) {
      code = *found;
      touch(code);
    } else {
      code = borrow(*sym, map);
    }
    XTestFakeKeyEvent(display(), code, True, CurrentTime);
    sync("pressing a key");
    held_[key] = code;
  }

  void key_up(const std::string& key) override {
    KeyCode code = 0;
    if (const auto it = held_.find(key); it != held_.end()) {
      code = it->second;
      held_.erase(it);
    } else {
      const auto sym = keysym_for_name(key);
      if (!sym) throw std::runtime_error(unknown_key(key));
      const auto found = keyboard_map().unshifted(*sym);
      if (!found) return;  // never went down here; nothing to let go of
      code = *found;
    }
    XTestFakeKeyEvent(display(), code, False, CurrentTime);
    sync("releasing a key");
  }

  void type_text(const std::string& text) override {
    KeyboardMap map = keyboard_map();
    const std::u32string chars = decode_utf8(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      char32_t c = chars[i];
      if (c == '\r') {
        if (i + 1 < chars.size() && chars[i + 1] == '\n') continue;
        c = '\n';
      }
      KeySym sym = NoSymbol;
      if (c == '\n') {
        sym = XK_Return;
      } else if (c == '\t') {
        sym = XK_Tab;
      } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        continue;  // other control characters have no key
      } else {
        sym = keysym_for_char(c);
      }
      type_keysym(sym, map);
    }
  }

 private:
  struct Borrowed {
    KeyCode code;
    KeySym sym;
    std::uint64_t last_use;
  };

  static unsigned int button_number(const std::string& button) {
    if (button == "middle") return 2;
    if (button == "right") return 3;
    return 1;
  }

  void connect() {
    auto x = std::make_unique<XConnection>();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x->get(), &event_base, &error_base, &major, &minor)) {
      throw std::runtime_error("the X server lacks the XTEST extension that input needs");
    }
    x_ = std::move(x);
  }

  // The synthesizer outlives X server restarts: a lost connection fails the command that
  // found it, and the next command opens a new one (or fails while there is no server).
  Display* display() {
    if (!x_) connect();
    if (x_->trap.lost()) {
      drop();
      throw std::runtime_error(X_CONNECTION_LOST);
    }
    return x_->get();
  }

  // Keys held and key codes borrowed went with the old server.
  void drop() {
    x_.reset();
    held_.clear();
    borrowed_.clear();
  }

  KeyboardMap keyboard_map() {
    try {
      return KeyboardMap(display());
    } catch (const std::runtime_error&) {
      if (!x_ || !x_->trap.lost()) throw;
      drop();
      throw std::runtime_error(X_CONNECTION_LOST);
    }
  }

  void sync(const char* what) {
    const std::string error = x_->trap.check();
    if (x_->trap.lost()) drop();
    if (!error.empty()) throw std::runtime_error(std::string(what) + " failed: " + error);
  }

  void tap(KeyCode code) {
    XTestFakeKeyEvent(display(), code, True, CurrentTime);
    XTestFakeKeyEvent(display(), code, False, CurrentTime);
  }

  void type_keysym(KeySym sym, KeyboardMap& map) {
    if (const auto code = map.unshifted(sym)) {
      touch(*code);
      tap(*code);
    } else if (const auto shifted = map.shifted(sym), shift = map.unshifted(XK_Shift_L);
               shifted && shift) {
      XTestFakeKeyEvent(display(), *shift, True, CurrentTime);
      tap(*shifted);
      XTestFakeKeyEvent(display(), *shift, False, CurrentTime);
    } else {
      tap(borrow(sym, map));
    }
    sync("typing");
  }

  void touch(KeyCode code) {
    for (auto& b : borrowed_) {
      if (b.code == code) b.last_use = ++uses_;
    }
  }

  bool held(KeyCode code) const {
    return std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.second == code; });
  }

  // Maps `sym` on a key code that carries nothing. The mapping is kept, not undone after the
  // key event: a client looks the keysym up when it gets round to the event, which may be
  // after an undo. Key codes are reused least recently used first and all are cleared when
  // the synthesizer closes.
  KeyCode borrow(KeySym sym, KeyboardMap& map) {
    std::optional<KeyCode> choice;
    for (int code = map.min(); code <= map.max() && !choice; ++code) {
      const bool ours = std::any_of(borrowed_.begin(), borrowed_.end(),
                                    [&](const Borrowed& b) { return b.code == code; });
      if (!ours && map.unused(code)) choice = static_cast<KeyCode>(code);
    }
    Borrowed* reused = nullptr;
    if (!choice) {
      for (auto& b : borrowed_) {
        if (!held(b.code) && (!reused || b.last_use < reused->last_use)) reused = &b;
      }
      if (!reused) {
        char code_point[16];
        std::snprintf(code_point, sizeof code_point, "U+%04lX", sym & 0xFFFFFF);
        throw std::runtime_error(std::string("no free key code left to type ") + code_point);
      }
      choice = reused->code;
    }
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display(), *choice, 2, syms, 1);
    sync("mapping a key for a character");
    map.assign(*choice, sym);
    if (reused) {
      *reused = {*choice, sym, ++uses_};
    } else {
      borrowed_.push_back({*choice, sym, ++uses_});
    }
    return *choice;
  }

  std::unique_ptr<XConnection> x_;
  std::map<std::string, KeyCode> held_;
  std::vector<Borrowed> borrowed_;
  std::uint64_t uses_ = 0;
};

}  // namespace

std::unique_ptr<InputSynthesizer> open_x11_input() {
  return std::make_unique<X11Input>();
}

}  // namespace orvi
