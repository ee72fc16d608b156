// Inbound relay messages, handled one at a time in arrival order on the connection thread.
// No handler blocks: input goes to the input worker's queue, capture to its worker, WebRTC
// work to the WebRTC loop.

#include <nlohmann/json.hpp>

#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/output.h"
#include "common/json_nesting.h"
#include "common/latency_trace.h"

namespace orvi {

void DesktopAgent::on_message(std::string_view text, bool /*binary*/) {
  // Anything that is not one JSON object is dropped without a trace. A binary message, should
  // one come, is read the same way as text. Text nested too deep to copy safely counts as
  // malformed.
  if (!json_nesting_within(text)) return;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  try {
    handle_message(message);
  } catch (const std::exception&) {
    // A field of a kind no handler can use is ignored like any other malformed message.
  }
}

void DesktopAgent::handle_message(const nlohmann::json& message) {
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "hello") {
    log_line("device online id=" + config.device_id);
  } else if (type == "control-request") {
    add_control_session(message);
    send_status();
  } else if (type == "stop-control") {
    remove_control_session(message);
    send_status();
  } else if (type == "rtc-request") {
    handle_rtc_request(message);
  } else if (type == "rtc-offer" || type == "rtc-ice-candidate" || type == "rtc-stopped") {
    handle_rtc_signal(message);
  } else if (type == "frame-ack") {
    handle_frame_ack(message);
  } else if (type == "server-replaced") {
    log_line("another client replaced this device session");
    close();
  } else if (type == "file-transfer") {
    start_file_transfer(message);
  } else if (type == "input") {
    if (latency_trace::enabled()) {
      latency_trace::event("agent.input-received", text_field(message, "inputId"));
    }
    // Dropped silently when the queue is full: no log line and no reply.
    input_queue.push(message);
  }
}

}  // namespace orvi
