// The input worker (agent::input): drains input_queue one command at a time through the input
// executor and answers each with its input result.

#include <algorithm>
#include <exception>

#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/outbound_messages.h"
#include "agent/core/output.h"
#include "agent/platform/thread_name.h"
#include "common/latency_trace.h"

namespace orvi {
namespace {

std::string one_line(std::string text) {
  // Standard output is read line by line; text from a controller must not start a new line.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

void DesktopAgent::input_loop() {
  set_thread_name("agent::input");
  while (auto message = input_queue.pop()) {
    // A stopped engine does no more work; the queue is closed and drained by the destructor.
    if (!running) continue;
    std::string error;
    try {
      handle_input(*message);
      if (latency_trace::enabled()) {
        latency_trace::event("agent.input-executed", text_field(*message, "inputId"));
      }
      // Our own web page asks to see the effect at once rather than at the next frame.
      if (asks_early_frame(*message)) ask_early_frame();
      control_enabled = true;
      send_input_result(*message, true, "");
      continue;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    control_enabled = false;
    log_line("input failed: " + one_line(error));
    send_input_result(*message, false, error);
    send_status();
  }
}

void DesktopAgent::send_input_result(const nlohmann::json& message, bool ok,
                                     std::string_view error) {
  const std::string input_id = text_field(message, "inputId");
  const std::string session_id = text_field(message, "sessionId");
  if (input_id.empty() && session_id.empty()) return;
  send_json(input_result_message(session_id, input_id, text_field(message, "action"), ok, error));
}

void DesktopAgent::handle_input(const nlohmann::json& message) {
  input_.handle_input(message);
}

void DesktopAgent::release_drag() {
  input_.release_drag();
}

void DesktopAgent::end_gestures() {
  input_.end_gestures();
}

}  // namespace orvi
