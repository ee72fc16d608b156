#include "agent/input/input_names.h"

#include <array>
#include <utility>

#include "agent/platform/utf8.h"

namespace orvi {
namespace {

char32_t lower_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1, not ×
  // Latin Extended-A pairs capitals with the next code point, except around ĸ and ŉ.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;                                  // Ÿ
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> KEY_TABLE{{
    {" ", "space"},         {"esc", "escape"},          {"escape", "escape"},    {"enter", "enter"},
    {"return", "enter"},    {"backspace", "backspace"}, {"delete", "delete"},    {"arrowup", "up"},
    {"arrowdown", "down"},  {"arrowleft", "left"},      {"arrowright", "right"}, {"meta", "win"},
    {"command", "command"}, {"cmd", "command"},         {"control", "ctrl"},     {"ctrl", "ctrl"},
    {"alt", "alt"},         {"shift", "shift"},         {"tab", "tab"},
}};

}  // namespace

std::string lower_case(std::string_view text) {
  std::u32string chars = decode_utf8(text);
  for (char32_t& c : chars) c = lower_char(c);
  return encode_utf8(chars);
}

std::string normalize_button(std::string_view value) {
  const std::string name = lower_case(value);
  if (name == "right" || name == "middle") return name;
  return "left";
}

std::string normalize_key(std::string_view value) {
  std::string name = lower_case(value);
  for (const auto& [received, pressed] : KEY_TABLE) {
    if (name == received) return std::string(pressed);
  }
  return name;
}

int mouse_event_flag(std::string_view button, ButtonPhase phase) {
  // MOUSEEVENTF_{LEFT,RIGHT,MIDDLE}{DOWN,UP}; the up flag is always twice the down flag.
  int down = 2;
  if (button == "right") down = 8;
  if (button == "middle") down = 32;
  return phase == ButtonPhase::down ? down : down * 2;
}

}  // namespace orvi
