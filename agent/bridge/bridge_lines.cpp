#include "agent/bridge/bridge_lines.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "agent/core/message_fields.h"
#include "agent/input/input_fields.h"

namespace orvi {

std::int64_t bridge_duration_ms(double duration_s) {
  return static_cast<std::int64_t>(std::trunc(std::clamp(duration_s * 1000.0, 10.0, 5000.0)));
}

std::int64_t bridge_delta(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || it->is_null() ||
      (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return 0;
  }
  const double value = coordinate_field(message, key);
  if (std::isnan(value)) {
    throw std::runtime_error(
        std::string(key) + " is not a number: " +
        cut_text(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 100));
  }
  // Held to the 64-bit range only, so that a huge value stays defined.
  return static_cast<std::int64_t>(std::clamp(std::trunc(value), -9.2e18, 9.2e18));
}

std::string macos_input_line(const nlohmann::json& message, const std::string& action, int x, int y,
                             int x2, int y2, double duration_s, const std::string& button) {
  bridge::InputCommand command;
  command.action = action;
  command.x = x;
  command.y = y;
  command.x2 = x2;
  command.y2 = y2;
  command.duration_ms = bridge_duration_ms(duration_s);
  command.button = button;
  command.delta_x = bridge_delta(message, "deltaX");
  command.delta_y = bridge_delta(message, "deltaY");
  command.key = text_field(message, "key");
  command.text = text_field(message, "text");
  command.modifiers = modifier_names(message);
  return bridge::input_line(command);
}

}  // namespace orvi
