#pragma once
// The engine's WebRTC sessions and capture marks, guarded by rtc_lock. The lock is only ever
// held for a look-up or a change of these tables: never across a call into the stack, a send
// or a wait, and never together with another lock of the engine.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvi {

// One peer connection with its video track, as the stack implements it.
class RtcPeer {
 public:
  virtual ~RtcPeer() = default;
  // Ends the connection and its pipeline; on the WebRTC loop, once.
  virtual void close() = 0;
};

struct RtcSession {
  std::shared_ptr<RtcPeer> pc;
};

class RtcSessions {
 public:
  std::shared_ptr<RtcPeer> find(const std::string& session_id) const;
  // Stores the session and marks it as streaming the screen.
  void store(const std::string& session_id, RtcSession session);
  // Removes the session and its mark; the removed peer, or null.
  std::shared_ptr<RtcPeer> remove(const std::string& session_id);
  std::vector<std::string> ids() const;

  // Capture marks: the sessions whose video replaces relay capture.
  void mark_capture(const std::string& session_id);
  void unmark_capture(const std::string& session_id);
  bool capture_active() const;

 private:
  mutable std::mutex rtc_lock_;
  std::map<std::string, RtcSession> sessions_;
  std::set<std::string> capture_sessions_;
};

}  // namespace orvi
