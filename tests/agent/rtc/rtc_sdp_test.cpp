// What the agent takes from an offer and a request before the WebRTC stack sees them.

#include "agent/rtc/rtc_sdp.h"

#include <gtest/gtest.h>

namespace orvi {
namespace {

using json = nlohmann::json;

// The shape of a browser's offer: audio first, then video with several codecs.
std::string offer_with_video(const std::string& payload_types, const std::string& attributes) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " +
         payload_types + "\r\na=mid:1\r\n" + attributes +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
}

TEST(RtcOffer, VideoCodecFollowsTheOffersOrder) {
  const std::string h264_cb =
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;"
      "profile-level-id=42e01f\r\n";
  const std::string h264_single_nal =
      "a=rtpmap:106 H264/90000\r\n"
      "a=fmtp:106 packetization-mode=0;profile-level-id=42e01f\r\n";
  const std::string h264_high =
      "a=rtpmap:108 H264/90000\r\n"
      "a=fmtp:108 packetization-mode=1;profile-level-id=64001f\r\n";
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
  const std::string vp9 = "a=rtpmap:98 VP9/90000\r\n";
  const struct {
    const char* name;
    std::string sdp;
    std::optional<RtcVideoCodec> codec;
  } cases[] = {
      {"VP8 first", offer_with_video("96 102", vp8 + h264_cb), RtcVideoCodec{"VP8", 96}},
      {"H264 preferred", offer_with_video("102 96", vp8 + h264_cb), RtcVideoCodec{"H264", 102}},
      {"what cannot be sent is passed over",
       offer_with_video("98 106 108 102 96", vp8 + vp9 + h264_single_nal + h264_high + h264_cb),
       RtcVideoCodec{"H264", 102}},
      {"nothing we can send", offer_with_video("98 108", vp9 + h264_high), std::nullopt},
      {"no video at all", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n",
       std::nullopt},
      {"the audio's payload types are not the video's",
       "v=0\r\nm=audio 9 RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\nm=video 9 RTP/SAVPF 97\r\n"
       "a=rtpmap:97 VP9/90000\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_video_codec(c.sdp), c.codec);
  }
}

TEST(RtcOffer, VideoHeaderExtensionIds) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
  const struct {
    const char* name;
    std::string sdp;
    std::optional<int> id;
  } cases[] = {
      {"offered", offer_with_video("96", "a=extmap:5 " + uri + "\r\n" + vp8), 5},
      {"with a direction", offer_with_video("96", "a=extmap:12/sendrecv " + uri + "\r\n"), 12},
      {"not offered", offer_with_video("96", "a=extmap:5 urn:3gpp:video-orientation\r\n"),
       std::nullopt},
      {"a longer name that begins the same", offer_with_video("96", "a=extmap:5 " + uri + "-2\r\n"),
       std::nullopt},
      {"beyond a one-byte header", offer_with_video("96", "a=extmap:15 " + uri + "\r\n"),
       std::nullopt},
      {"only on the audio",
       "v=0\r\nm=audio 9 RTP/SAVPF 111\r\na=extmap:5 " + uri + "\r\nm=video 9 RTP/SAVPF 96\r\n" +
           vp8,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offer_video_extension_id(c.sdp, uri), c.id);
  }
}

// Made with openssl for this test; its fingerprints as `openssl x509 -fingerprint` gives them.
constexpr const char* CERT_PEM = R"(-----BEGIN CERTIFICATE-----
MIIBejCCASGgAwIBAgIUKHJL1KiHRsOwzso6JjKdDl3XcBQwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHZml4dHVyZTAgFw0yNjEyMTcwNDEyNTZaGA8yMTI2MTEyMzA0
MTI1NlowEjEQMA4GA1UEAwwHZml4dHVyZTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABOnQoZ3Nr+pMiwdVPk6pgMX91t5P5Vw5fGbTEAl62QZuVLBapCMJv65/2yNb
Za4R/QD6Wb/PzeKdE4eSNPlNMyKjUzBRMB0GA1UdDgQWBBSRk65XdJa6SD9iGbyE
qX3ZJIyJijAfBgNVHSMEGDAWgBSRk65XdJa6SD9iGbyEqX3ZJIyJijAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIGlBNGXvLZvhUTKH31NlGbeaREPv
v0E92jn8dKHkKlQEAiA7OR66Zioxv7uVWXEochl/XCjeSm2PrLgoairU/xDejQ==
-----END CERTIFICATE-----
)";
constexpr const char* CERT_SHA256 =
    "9D:E4:2F:B8:6C:7F:CA:1E:3F:76:E3:6F:F1:6F:D5:D3:8E:91:68:"
    "C1:B8:DC:C0:24:7F:36:72:49:5E:09:89:F9";

TEST(RtcOffer, DtlsFingerprintOfOfferAndCertificate) {
  // Chromium writes it per m-line, in upper case; some peers write lower case.
  const auto fp = offer_fingerprint(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:SHA-256 " +
      std::string("9d:e4:2f:b8:6c:7f:ca:1e:3f:76:e3:6f:f1:6f:d5:d3:8e:91:68:c1:b8:dc:c0:24:7f:36:"
                  "72:49:5e:09:89:f9\r\n"));
  EXPECT_EQ(fp.hash, "sha-256");
  EXPECT_EQ(fp.digest, CERT_SHA256);
  EXPECT_EQ(certificate_fingerprint(CERT_PEM, fp.hash), fp.digest);
  EXPECT_EQ(certificate_fingerprint(CERT_PEM, "sha-1"),
            "F0:3D:11:45:CB:CA:D4:3E:E6:72:45:B7:30:42:D4:86:72:0E:46:80");
  // Nothing to compare is never a match.
  EXPECT_EQ(offer_fingerprint("v=0\r\nm=video 9 RTP/SAVPF 96\r\n").digest, "");
  EXPECT_EQ(certificate_fingerprint("", "sha-256"), "");
  EXPECT_EQ(certificate_fingerprint(CERT_PEM, "no-such-hash"), "");
}

TEST(RtcRequest, IceServers) {
  const auto servers = parse_ice_servers(json::parse(R"({"iceServers":[
      {"urls":"stun:10.99.0.1:3478"},
      {"urls":[]},
      {"username":"u"},
      {"urls":["turn:10.99.0.1:3478?transport=udp","turns:t.example:5349"],
       "username":"1700000000:s1","credential":"c/+="}]})"));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:10.99.0.1:3478"});
  EXPECT_FALSE(servers[0].username);
  EXPECT_EQ(servers[1].urls.size(), 2u);
  EXPECT_EQ(servers[1].username, "1700000000:s1");
  EXPECT_EQ(servers[1].credential, "c/+=");
  EXPECT_TRUE(parse_ice_servers(json::object()).empty());

  const struct {
    const char* ice;
    const char* error;
  } malformed[] = {
      {R"("stun:h")", "iceServers is not a list"},
      {R"([{"urls":"stun:h"}, "turn:u:p@h"])", "iceServers entry 2 is not an object"},
      {R"([{"urls":[7]}])", "iceServers entry 1 has a URL that is not text"},
      {R"([{"urls":"turn:h","username":"u","credential":{"secret":"p"}}])",
       "iceServers entry 1 has a credential that is not text"},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.ice);
    try {
      parse_ice_servers(json::parse(std::string(R"({"iceServers":)") + m.ice + "}"));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), m.error);
    }
  }
}

TEST(RtcRequest, RemoteCandidates) {
  const auto c = parse_remote_ice_candidate(json::parse(
      R"({"candidate":"candidate:842163049 1 udp 1677729535 5e0e9c4c-c8e2.local 54400 typ host generation 0","sdpMid":"0","sdpMLineIndex":0})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->candidate,
            "842163049 1 udp 1677729535 5e0e9c4c-c8e2.local 54400 typ host generation 0");
  EXPECT_EQ(c->sdp_mid, "0");
  EXPECT_EQ(c->sdp_mline_index, 0);
  EXPECT_TRUE(parse_remote_ice_candidate(
      json::parse(R"({"candidate":"1 1 TCP 5 10.99.0.2 9 typ relay raddr 1.2.3.4 rport 5"})")));
  for (const char* empty : {R"({"candidate":""})", R"({})", R"({"candidate":null})"}) {
    EXPECT_FALSE(parse_remote_ice_candidate(json::parse(empty))) << empty;
  }
  for (const char* bad : {"candidate:1 1 udp", "candidate:1 one udp 5 h 9 typ host",
                          "candidate:1 1 sctp 5 h 9 typ host", "candidate:1 1 udp 5 h 9 type host",
                          "candidate:1 1 udp 5 h 9 typ bogus"}) {
    EXPECT_THROW(parse_remote_ice_candidate(json{{"candidate", bad}}), std::runtime_error) << bad;
  }
}

TEST(RtcRequest, UserInfoIsStrippedFromErrorTexts) {
  const struct {
    const char* text;
    const char* stripped;
  } cases[] = {
      {"cannot reach turn://1700000000%3As1:c%2F%2B%3D@10.99.0.1:3478?transport=udp",
       "cannot reach turn://10.99.0.1:3478?transport=udp"},
      {"turns://u:p@h:5349 and turn://x@y", "turns://h:5349 and turn://y"},
      {"stun:10.99.0.1:3478 failed", "stun:10.99.0.1:3478 failed"},
      {"nothing@here is a URI", "nothing@here is a URI"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_user_info(c.text), c.stripped);
}

}  // namespace
}  // namespace orvi
