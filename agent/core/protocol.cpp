// Inbound relay messages, handled in arrival order on the connection thread.

#include <nlohmann/json.hpp>

#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"

namespace orvi {

void DesktopAgent::on_message(std::string_view text, bool binary) {
  if (binary) return;
  // Anything that is not one JSON object with a string type is dropped without a trace.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  try {
    handle_message(message);
  } catch (const std::exception&) {
    // A message with fields of the wrong kind is ignored like any other malformed one.
  }
}

void DesktopAgent::handle_message(const nlohmann::json& message) {
  const std::string& type = message["type"].get_ref<const std::string&>();
  if (type == "hello") {
    log_line("device online id=" + config.device_id);
  } else if (type == "server-replaced") {
    log_line("another client replaced this device session");
    close();
  }
}

}  // namespace orvi
