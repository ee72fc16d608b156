#pragma once
// What the agent reads out of a controller's offer and configuration before the stack sees
// them: the video codec to answer with, the DTLS fingerprint to hold the peer to, the ICE
// servers; and the scrubbing of texts that could carry a TURN credential.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rtc/rtc_stack.h"

namespace orvi {

struct RtcVideoCodec {
  std::string name;  // "VP8" or "H264"
  int payload_type = 0;
  bool operator==(const RtcVideoCodec&) const = default;
};

// The first payload type of the offer's first video m-line that we can send, in the offer's
// order (the controller's preference): VP8, or H264 constrained baseline with
// packetization-mode 1. None when the offer has no such video.
std::optional<RtcVideoCodec> choose_video_codec(const std::string& sdp);

// The id the offer's first video m-line gives the RTP header extension `uri` ("a=extmap:"),
// when it is one a one-byte header can carry (1 to 14).
std::optional<int> offer_video_extension_id(const std::string& sdp, std::string_view uri);

// The offer's "a=fingerprint:" (session or first media level): hash name in lower case and
// the digest in upper-case hex pairs joined by ':'. Empty when there is none.
struct DtlsFingerprint {
  std::string hash;
  std::string digest;
};
DtlsFingerprint offer_fingerprint(const std::string& sdp);

// The fingerprint of a PEM certificate under `hash` ("sha-256", "sha-1", ...), in the SDP's
// form; empty when the certificate or the hash is unusable.
std::string certificate_fingerprint(const std::string& pem, const std::string& hash);

// The ICE servers of a request's `iceServers` (missing: none). An entry that is not an object
// is an error; an entry without URLs is skipped; a single URL text is a list of one. The error
// texts name the entry by its position only.
std::vector<RtcIceServer> parse_ice_servers(const nlohmann::json& message);

// A remote candidate from the relay's candidate object: the attribute value without a leading
// "candidate:", checked against the candidate grammar (throws when it does not fit), with the
// object's sdpMid and sdpMLineIndex. None when the text is empty.
struct RemoteIceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<int> sdp_mline_index;
};
std::optional<RemoteIceCandidate> parse_remote_ice_candidate(const nlohmann::json& payload);

// `text` with the user information of every URI in it removed ("turn://u:p@h" → "turn://h"),
// for error texts that reach a controller or the log.
std::string strip_user_info(std::string text);

}  // namespace orvi
