// Forwarding between a device and its controllers, both ways.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "relay/ice_servers.h"
#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

class Forwarding : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    // Only the TURN entry of the expected iceServers carries the username and credential set here.
    c.ice.stun_urls = {"stun:stun.example.net:3478"};
    c.ice.turn_urls = {"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"};
    c.ice.turn_username = "orvi";
    c.ice.turn_credential = "from-the-environment";
  }

  // Every Forwarding test starts with one device and two controllers admitted to it.
  void SetUp() override {
    RelayFixture::SetUp();
    device_ = device();
    first_ = controller(*device_);
    second_ = controller(*device_);
  }

  // Everything `client` received up to a marker status the device sends now: messages that
  // should not have arrived would be there, ahead of the marker.
  std::vector<Json> received_until_marker(RelayClient& client) {
    // The marker is an ordinary device status renamed "marker"; statuses go to every controller,
    // so it ends the wait on whichever client is read.
    Json marker = device_hello("ABCD-EFGH", "123456", "status");
    marker["name"] = "marker";
    device_->send_json(marker);
    std::vector<Json> seen;
    while (auto m = client.next_json()) {
      if ((*m)["type"] == "status" && (*m)["name"] == "marker") return seen;
      seen.push_back(*m);
    }
    ADD_FAILURE() << "marker never arrived";
    return seen;
  }

  // Everything the device received up to a marker input that `from` sends now.
  std::vector<Json> device_received_until_marker(RelayClient& from) {
    // The marker is a tap input with inputId "marker", forwarded to the device like any other
    // input.
    from.send_json({{"type", "input"}, {"action", "tap"}, {"inputId", "marker"}});
    std::vector<Json> seen;
    while (auto m = device_->next_json()) {
      if ((*m)["type"] == "input" && (*m)["inputId"] == "marker") return seen;
      seen.push_back(*m);
    }
    ADD_FAILURE() << "marker never arrived";
    return seen;
  }

  std::unique_ptr<RelayClient> device_;
  Admitted first_;
  Admitted second_;
};

TEST_F(Forwarding, ControllerMessagesReachTheDeviceUnderTheControllersOwnSession) {
  // The sessionId sent is another one, empty, a number or absent; in each case the device must see
  // the sender's own session instead, with every other field unchanged.
  const Json cases[] = {
      {{"type", "input"}, {"action", "tap"}, {"x", 10.5}, {"y", 20}, {"inputId", "i-1"}},
      {{"type", "input"}, {"action", "text"}, {"text", "你好"}, {"sessionId", "someone-else"}},
      {{"type", "rtc-offer"}, {"sdp", "v=0\r\n"}, {"sessionId", ""}},
      {{"type", "rtc-ice-candidate"},
       {"candidate",
        {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"},
         {"sdpMid", "0"},
         {"sdpMLineIndex", 0}}}},
      {{"type", "rtc-stopped"}, {"sessionId", 42}},
  };
  for (const auto& sent : cases) {
    SCOPED_TRACE(sent.dump());
    second_.client->send_json(sent);
    auto got = device_->next_json();
    ASSERT_TRUE(got);
    Json expected = sent;
    expected["sessionId"] = second_.session_id();
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(Forwarding, RtcRequestCarriesTheIceServersOfTheRelay) {
  // The controller's own iceServers must be discarded in favour of the relay's configured list.
  first_.client->send_json(
      {{"type", "rtc-request"}, {"iceServers", {{{"urls", "turn:evil.example"}}}}});
  auto got = device_->wait_for("rtc-request");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["sessionId"], first_.session_id());
  // A STUN entry with its URL only, and a TURN entry with both URLs, the username and the
  // credential from configure.
  const Json expected = Json::array(
      {{{"urls", {"stun:stun.example.net:3478"}}},
       {{"urls", {"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"}},
        {"username", "orvi"},
        {"credential", "from-the-environment"}}});
  EXPECT_EQ((*got)["iceServers"], expected);
  // The controller got the same list at admission, for its own side of the connection.
  EXPECT_EQ(first_.admitted["iceServers"], expected);

  // When it leaves, the device closes that WebRTC session before counting it out.
  first_.client->close();
  auto stopped = device_->next_json();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (Json{{"type", "rtc-stopped"}, {"sessionId", first_.session_id()}}));
  EXPECT_EQ((*device_->next_json())["type"], "stop-control");
}

TEST_F(Forwarding, AfterRtcStoppedTheDeviceIsAskedForFramesForEachControllerNotOnWebRtc) {
  // Builds a control-request or stop-control for a session, with the controllerCount the device
  // should be told.
  const auto control = [](const char* type, const Admitted& c, int count) {
    return Json{{"type", type}, {"sessionId", c.session_id()}, {"controllerCount", count}};
  };
  const auto stopped = [](const Admitted& c) {
    return Json{{"type", "rtc-stopped"}, {"sessionId", c.session_id()}};
  };
  first_.client->send_json({{"type", "rtc-request"}});
  second_.client->send_json({{"type", "rtc-request"}});
  // Both rtc-request messages reach the device, and nothing more before the marker.
  ASSERT_EQ(device_received_until_marker(*first_.client).size(), 2u);

  // The other one still watches WebRTC video: only the one that stopped gets frames again.
  first_.client->send_json({{"type", "rtc-stopped"}});
  // Stopping forwards rtc-stopped, then asks the device for frames for that controller only, since
  // the other is still on WebRTC.
  EXPECT_EQ(device_received_until_marker(*first_.client),
            (std::vector<Json>{stopped(first_), control("control-request", first_, 2)}));
  second_.client->send_json({{"type", "rtc-stopped"}});
  // Once the second stops too, the device is asked for frames for each controller, first_ again
  // included, in that order.
  EXPECT_EQ(device_received_until_marker(*first_.client),
            (std::vector<Json>{stopped(second_), control("control-request", first_, 2),
                               control("control-request", second_, 2)}));

  // A WebRTC controller leaving counts as stopping, for the one that stays.
  first_.client->send_json({{"type", "rtc-request"}});
  ASSERT_EQ(device_received_until_marker(*first_.client).size(), 1u);
  first_.client->close();
  // The leaver gets rtc-stopped and stop-control with one controller left, and the remaining one
  // is asked for frames again.
  EXPECT_EQ(device_received_until_marker(*second_.client),
            (std::vector<Json>{stopped(first_), control("stop-control", first_, 1),
                               control("control-request", second_, 1)}));

  // One that had stopped, or never started, leaves with stop-control only: the next thing the
  // device hears is a newcomer's admission.
  second_.client->close();
  // With no WebRTC session open, the close produces only stop-control, with a count of zero.
  EXPECT_EQ(*device_->next_json(), control("stop-control", second_, 0));
  auto third = controller_hello("ABCD-EFGH", "123456");
  auto admitted = third->wait_for("admitted");
  ASSERT_TRUE(admitted);
  // The third controller's admission reaches the device as a control-request carrying the session
  // id it was given.
  auto next = device_->next_json();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "control-request");
  EXPECT_EQ((*next)["sessionId"], (*admitted)["sessionId"]);
}

TEST(IceServers, TurnSecretGivesEachSessionItsOwnExpiringCredential) {
  relay::IceConfig ice;
  ice.turn_urls = {"turn:turn.example.net"};
  ice.turn_secret = "shared-with-the-turn-server";
  ice.turn_ttl = std::chrono::seconds(600);
  // A fixed instant, 1,700,000,000 seconds after the epoch; adding the 600-second TTL gives the
  // expiry 1,700,000,600 that opens the username, followed by the session id.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const relay::Json servers = relay::ice_servers_for(ice, "session-1", now);
  ASSERT_EQ(servers.size(), 1u);
  const std::string user = servers[0]["username"];
  EXPECT_EQ(user, "1700000600:session-1");

  // The credential is the Base64 of an HMAC-SHA1 of the username, keyed with the TURN secret.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), ice.turn_secret.data(), static_cast<int>(ice.turn_secret.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  // SHA-1 gives 20 bytes, which Base64 turns into 28 characters plus the terminating NUL that
  // EVP_EncodeBlock writes.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  EXPECT_EQ(servers[0]["credential"], std::string(reinterpret_cast<char*>(b64)));
  // The secret itself must appear nowhere in the returned servers.
  EXPECT_EQ(servers[0].dump().find(ice.turn_secret), std::string::npos);
}

TEST_F(Forwarding, RepliesReachOnlyTheSessionTheyName) {
  const char* types[] = {"input-result", "rtc-state", "rtc-answer", "rtc-ice-candidate"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    const Json reply = {{"type", type},
                        {"sessionId", second_.session_id()},
                        {"deviceId", "ABCD-EFGH"},
                        {"ok", true}};
    device_->send_json(reply);
    auto got = second_.client->next_json();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reply) << "forwarded unchanged";
    // first_ must see nothing before the marker, so the reply did not go to it.
    EXPECT_TRUE(received_until_marker(*first_.client).empty());
    // Consumes the marker status that second_ also received, so the next loop starts with its
    // queue clear.
    second_.client->wait_for("status");
  }
  // A reply for a session nobody holds goes nowhere.
  device_->send_json({{"type", "input-result"}, {"sessionId", "not-a-session"}, {"ok", false}});
  EXPECT_TRUE(received_until_marker(*first_.client).empty());
  EXPECT_TRUE(received_until_marker(*second_.client).empty());
}

TEST_F(Forwarding, StatusAndHeartbeatReachEveryControllerWithoutTheCode) {
  for (const char* type : {"status", "heartbeat"}) {
    SCOPED_TRACE(type);
    Json sent = device_hello("ABCD-EFGH", "123456", type);
    device_->send_json(sent);
    Json expected = sent;
    // Controllers get the device's message minus verificationCode, which is the only change.
    expected.erase("verificationCode");
    for (auto* c : {first_.client.get(), second_.client.get()}) {
      auto got = c->next_json();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected);
      // The code must not appear anywhere in the forwarded text, not only under its own key.
      EXPECT_EQ(got->dump().find("123456"), std::string::npos);
    }
  }
}

TEST_F(Forwarding, DeviceToControllerTypesOutsideTheProtocolAreNotForwarded) {
  // control-request comes from the relay, not the device, so from the device it is dropped like an
  // unknown type or text that is not JSON.
  device_->send_json({{"type", "control-request"}, {"sessionId", first_.session_id()}});
  device_->send_json({{"type", "something-new"}, {"sessionId", first_.session_id()}});
  device_->send_text("not json");
  EXPECT_TRUE(received_until_marker(*first_.client).empty());
}

TEST_F(Forwarding, ControllerMessagesOutsideTheProtocolAreAnsweredWithAnError) {
  // Types a controller may not send, including ones only the relay or a device sends; each is
  // answered with unknown_type on the same connection.
  const Json cases[] = {
      {{"type", "control-request"}, {"sessionId", "x"}},              // only the relay says this
      {{"type", "file-transfer"}, {"url", "https://example.net/x"}},  // only via upload
      {{"type", "hello-device"}, {"id", "ABCD-EFGH"}},
      {{"type", "status"}},
  };
  for (const auto& sent : cases) {
    SCOPED_TRACE(sent.dump());
    first_.client->send_json(sent);
    auto reply = first_.client->next_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "error");
    EXPECT_EQ((*reply)["error"], "unknown_type");
  }
  first_.client->send_json({{"type", "ping"}});
  EXPECT_EQ((*first_.client->next_json())["type"], "pong");
  // The device saw none of it.
  first_.client->send_json({{"type", "input"}, {"action", "home"}});
  // The first thing the device receives is this input, so none of the refused messages reached it.
  EXPECT_EQ((*device_->next_json())["action"], "home");
}

}  // namespace
}  // namespace orvi::test
