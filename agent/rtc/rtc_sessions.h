#pragma once
// The engine's WebRTC sessions and capture marks, guarded by rtc_lock. The lock is only ever
// held for a look-up or a change of these tables: never across a call into the stack, a send
// or a wait, and never together with another lock of the engine.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvi {

// One peer connection with its video track, as the stack implements it: the answering side,
// one send-only video track. Everything but send_control runs on the WebRTC loop.
class RtcPeer {
 public:
  virtual ~RtcPeer() = default;
  // Ends the connection and its pipeline; on the WebRTC loop, once.
  virtual void close() = 0;
  // Builds the video branch for the offer's codec, sets the offer, creates and sets the
  // answer; `done` gets the answer's SDP, or the error (on the loop).
  virtual void answer(
      const std::string& offer_sdp,
      std::function<void(std::optional<std::string> error, const std::string& answer_sdp)>
          done) = 0;
  // A remote candidate for the m-line of `sdp_mid` (or `mline` when the mid is unknown); the
  // candidate text without the "candidate:" prefix. Throws on a malformed candidate.
  virtual void add_ice_candidate(const std::optional<std::string>& sdp_mid,
                                 std::optional<int> mline, const std::string& candidate) = 0;
  // A reply on the "control" channel; any thread; ignored once closed.
  virtual void send_control(const std::string& text) = 0;
  // An input was carried out whose effect the controller should see at once: the video's
  // next frame comes `settle_s` from now unless it is due sooner. Any thread.
  virtual void ask_early_frame(double settle_s) = 0;

  // The DTLS fingerprint of the offer (hash name, digest; set on the loop before the answer),
  // and whether the certificate the remote side showed matched it: control input is taken
  // only then.
  std::string fingerprint_hash;
  std::string fingerprint_digest;
  std::atomic<bool> dtls_verified{false};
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
  std::size_t size() const;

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
