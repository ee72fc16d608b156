// The controllers being served. The relay's controller count is the authority: the set is
// trimmed or padded with a placeholder to match it.

#include <algorithm>

#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"

namespace orvi {

std::int64_t controller_count_from_message(const nlohmann::json& message) {
  return std::max<std::int64_t>(0, whole_number_field(message, "controllerCount"));
}

void DesktopAgent::add_control_session(const nlohmann::json& message) {
  if (rtc_capture_active()) {
    capture_requested = false;
    stop_macos_capture_bridge();
    return;
  }
  const std::string session_id = trim(text_field(message, "sessionId"));
  {
    std::lock_guard lock(sessions_lock_);
    if (!session_id.empty()) {
      control_sessions_.insert(session_id);
    } else if (controller_count_from_message(message) >
               static_cast<std::int64_t>(control_sessions_.size())) {
      control_sessions_.insert(UNKNOWN_SESSION);
    }
  }
  start_capture();
}

void DesktopAgent::remove_control_session(const nlohmann::json& message) {
  const std::string session_id = trim(text_field(message, "sessionId"));
  const std::int64_t count = controller_count_from_message(message);
  bool empty = false;
  {
    std::lock_guard lock(sessions_lock_);
    if (!session_id.empty()) control_sessions_.erase(session_id);
    if (count == 0) {
      control_sessions_.clear();
    } else {
      // The placeholder goes first: it stands for controllers we know least about.
      if (static_cast<std::int64_t>(control_sessions_.size()) > count) {
        control_sessions_.erase(UNKNOWN_SESSION);
      }
      while (static_cast<std::int64_t>(control_sessions_.size()) > count) {
        control_sessions_.erase(std::prev(control_sessions_.end()));
      }
      if (control_sessions_.empty()) control_sessions_.insert(UNKNOWN_SESSION);
    }
    empty = control_sessions_.empty();
  }
  if (!empty) {
    if (rtc_capture_active()) {
      capture_requested = false;
      stop_macos_capture_bridge();
    } else {
      capture_requested = true;
    }
    return;
  }
  capture_requested = false;
  reset_frame_backpressure();
  stop_macos_capture_bridge();
}

std::set<std::string> DesktopAgent::control_sessions() const {
  std::lock_guard lock(sessions_lock_);
  return control_sessions_;
}

bool DesktopAgent::has_control_sessions() const {
  std::lock_guard lock(sessions_lock_);
  return !control_sessions_.empty();
}

}  // namespace orvi
