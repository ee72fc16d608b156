#include "agent/input/input_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "agent/core/message_fields.h"
#include "agent/input/input_names.h"

namespace orvi {
namespace {

std::optional<double> number_in_text(const std::string& text) {
  const std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> number_of(const nlohmann::json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }
  if (value.is_string()) return number_in_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool missing_or_empty(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it == message.end() || it->is_null() ||
         (it->is_string() && it->get_ref<const std::string&>().empty());
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

double coordinate_field(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || it->is_null()) return 0;
  return number_of(*it).value_or(std::numeric_limits<double>::quiet_NaN());
}

double duration_seconds(const nlohmann::json& message) {
  double ms = DEFAULT_DURATION_MS;
  if (!missing_or_empty(message, "duration")) {
    const auto& value = message.at("duration");
    const auto number = number_of(value);
    if (!number) throw std::runtime_error("duration is not a number: " + json_text(value));
    if (*number != 0) ms = *number;
  }
  return std::clamp(ms / 1000, MIN_DURATION_S, MAX_DURATION_S);
}

std::int64_t scroll_notches(const nlohmann::json& message) {
  if (missing_or_empty(message, "deltaY")) return 0;
  const auto& value = message.at("deltaY");
  std::optional<double> amount;
  if (value.is_number()) {
    amount = number_of(value);
  } else if (value.is_string()) {
    const std::string text = trim(value.get_ref<const std::string&>());
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t whole = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      amount = static_cast<double>(whole);
    } else if (!digits.empty() && ec == std::errc::result_out_of_range) {
      amount = digits.starts_with('-') ? -HUGE_VAL : HUGE_VAL;  // still whole; clamped below
    }
  }
  if (!amount) throw std::runtime_error("deltaY is not a whole number: " + json_text(value));
  const double limit = static_cast<double>(MAX_SCROLL_NOTCHES);
  return static_cast<std::int64_t>(std::clamp(std::trunc(*amount), -limit, limit));
}

std::vector<std::string> modifier_names(const nlohmann::json& message) {
  const auto it = message.find("modifiers");
  if (it == message.end()) return {};
  std::vector<std::string> names;
  if (it->is_string()) {
    names.push_back(lower_case(it->get_ref<const std::string&>()));
  } else if (it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_null()) continue;
      names.push_back(
          lower_case(element.is_string() ? element.get<std::string>() : json_text(element)));
    }
  }
  return names;
}

}  // namespace orvi
