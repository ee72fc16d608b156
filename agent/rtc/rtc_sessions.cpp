#include "agent/rtc/rtc_sessions.h"

namespace orvi {

std::shared_ptr<RtcPeer> RtcSessions::find(const std::string& session_id) const {
  std::lock_guard lock(rtc_lock_);
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second.pc;
}

void RtcSessions::store(const std::string& session_id, RtcSession session) {
  std::lock_guard lock(rtc_lock_);
  sessions_[session_id] = std::move(session);
  capture_sessions_.insert(session_id);
}

std::shared_ptr<RtcPeer> RtcSessions::remove(const std::string& session_id) {
  std::shared_ptr<RtcPeer> removed;
  {
    std::lock_guard lock(rtc_lock_);
    capture_sessions_.erase(session_id);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    removed = std::move(it->second.pc);
    sessions_.erase(it);
  }
  return removed;
}

std::vector<std::string> RtcSessions::ids() const {
  std::lock_guard lock(rtc_lock_);
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  return ids;
}

std::size_t RtcSessions::size() const {
  std::lock_guard lock(rtc_lock_);
  return sessions_.size();
}

void RtcSessions::mark_capture(const std::string& session_id) {
  std::lock_guard lock(rtc_lock_);
  capture_sessions_.insert(session_id);
}

void RtcSessions::unmark_capture(const std::string& session_id) {
  std::lock_guard lock(rtc_lock_);
  capture_sessions_.erase(session_id);
}

bool RtcSessions::capture_active() const {
  std::lock_guard lock(rtc_lock_);
  return !capture_sessions_.empty();
}

}  // namespace orvi
