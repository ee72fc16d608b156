#pragma once
// Reading the fields of an `input` command. Coordinates never fail a command (what cannot be
// read becomes 0); a `duration` or `deltaY` that is not a number does.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvi {

inline constexpr double DEFAULT_DURATION_MS = 80;
inline constexpr double MIN_DURATION_S = 0.01;
inline constexpr double MAX_DURATION_S = 5.0;
inline constexpr std::int64_t MAX_SCROLL_NOTCHES = 10;

// A JSON number, or text holding a decimal number; 0 when missing or null; NaN for anything
// else.
double coordinate_field(const nlohmann::json& message, const char* key);

// `duration` in seconds: 80 ms when missing, null, empty or 0; held to 0.01 .. 5 s. Throws
// std::runtime_error when it is not a number.
double duration_seconds(const nlohmann::json& message);

// `deltaY` as a whole number (a fraction cut toward zero, a text only when it is a whole
// number), held to -10 .. 10; 0 when missing, null or empty. Throws std::runtime_error
// otherwise.
std::int64_t scroll_notches(const nlohmann::json& message);

// `modifiers`: each element in its text form, lower-cased. A single text counts as a list of
// one; any other value means none.
std::vector<std::string> modifier_names(const nlohmann::json& message);

}  // namespace orvi
