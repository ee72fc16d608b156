#pragma once
// The agent's lines to the host app, built from what the engine holds (the line formats
// themselves are common/bridge_lines.h).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/bridge_lines.h"

namespace orvi {

// A command's duration (seconds, already held to 0.01 .. 5) as the host posts it: whole
// milliseconds, 10 .. 5000, cut toward zero after the product in double precision.
std::int64_t bridge_duration_ms(double duration_s);

// `deltaX` or `deltaY` as a whole number, cut toward zero and not held to any range: 0 when
// missing, null or empty; a number or a text holding one. Throws std::runtime_error otherwise.
std::int64_t bridge_delta(const nlohmann::json& message, const char* key);

// The input line for a command whose coordinates, duration and button the input executor has
// worked out; key, text, deltas and modifiers come from the controller's message (the key and
// text exactly as sent, the modifiers lower-cased). Throws when a delta is not a number.
std::string macos_input_line(const nlohmann::json& message, const std::string& action, int x, int y,
                             int x2, int y2, double duration_s, const std::string& button);

}  // namespace orvi
