#pragma once
// The names that input commands use for buttons and keys, and what they become before they
// reach the platform's input synthesizer.

#include <string>
#include <string_view>

namespace orvi {

// "left", "right" or "middle" from any letter case; anything else is "left".
std::string normalize_button(std::string_view value);

// Lower-cased, then the browser's and the other systems' names mapped to ours ("ArrowLeft"
// → "left", "Meta" → "win", "Return" → "enter", " " → "space"). Names not in the table pass
// through lower-cased.
std::string normalize_key(std::string_view value);

// Lower case for the scripts whose keyboards have a case (Latin, Greek, Cyrillic); other
// characters are kept as they are.
std::string lower_case(std::string_view text);

enum class ButtonPhase { down, up };

// The user32 mouse_event flag of a button name; an unknown name takes the left button's.
int mouse_event_flag(std::string_view button, ButtonPhase phase);

}  // namespace orvi
