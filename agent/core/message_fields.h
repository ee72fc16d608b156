#pragma once
// Reading fields of inbound relay messages with the conversions the protocol allows, and
// cutting error texts for outbound ones.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvi {

// The field as text: a string as it is, any other value in its JSON text form, "" when the
// field is missing or null.
std::string text_field(const nlohmann::json& message, const char* key);

// A whole number: a number cut toward zero (and held to the 64-bit range), a text holding a
// whole decimal number read as that number; anything else (missing, null, false, empty,
// other text, objects) gives 0.
std::int64_t whole_number_field(const nlohmann::json& message, const char* key);

// Whether an input asks for a frame soon after it is carried out. Only a JSON true counts:
// controllers that do not know the field never send it.
bool asks_early_frame(const nlohmann::json& message);

// The first `max_chars` characters of UTF-8 text, never cutting inside a character.
std::string cut_text(std::string_view text, std::size_t max_chars = 400);

// White space removed at both ends.
std::string trim(std::string_view text);

}  // namespace orvi
