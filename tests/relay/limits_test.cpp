// Oversized and malformed input: the offender is dropped or told, everyone else carries on.

#include "relay/protocol.h"
#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

class Limits : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override { c.device_max_message_bytes = 256 * 1024; }
};

TEST_F(Limits, OversizedControllerMessageClosesOnlyThatController) {
  auto d = device();
  Admitted offender = controller(*d);
  Admitted neighbour = controller(*d);

  Json big = {{"type", "input"}, {"action", "text"}, {"text", std::string(64 * 1024, 'a')}};
  offender.client->send_json(big);
  ASSERT_TRUE(offender.client->wait_closed());
  EXPECT_EQ(offender.client->close_info()->code, 1009);

  // Its departure is counted; the neighbour and the device go on.
  auto stop = d->wait_for("stop-control");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["sessionId"], offender.session_id());
  EXPECT_EQ((*stop)["controllerCount"], 1);
  Json fits = {{"type", "input"}, {"action", "text"}, {"text", std::string(60 * 1024, 'b')}};
  neighbour.client->send_json(fits);
  auto got = d->wait_for("input");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"].get<std::string>().size(), 60u * 1024);
  d->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
  EXPECT_TRUE(neighbour.client->wait_for("heartbeat"));
}

TEST_F(Limits, OversizedDeviceMessageClosesTheDevice) {
  auto d = device();
  Admitted c = controller(*d);
  d->send_json({{"type", "frame"}, {"frameId", 1}, {"image", std::string(300 * 1024, 'A')}});
  ASSERT_TRUE(d->wait_closed());
  EXPECT_EQ(d->close_info()->code, 1009);
  EXPECT_TRUE(c.client->wait_for("device-offline"));
  // A frame within the limit from another device is fine.
  auto other = device("WXYZ-0000", "111111");
  Admitted viewer = controller(*other, "WXYZ-0000", "111111");
  other->send_json({{"type", "frame"}, {"frameId", 1}, {"image", std::string(200 * 1024, 'A')}});
  EXPECT_TRUE(viewer.client->wait_for("frame"));
}

TEST_F(Limits, MalformedControllerMessagesAreAnsweredAndTheSessionGoesOn) {
  auto d = device();
  Admitted c = controller(*d);
  for (const char* text : {"{", "[]", "\"input\"", "null", "{\"type\":5}"}) {
    SCOPED_TRACE(text);
    c.client->send_text(text);
    auto reply = c.client->next_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "error");
  }
  c.client->send_json({{"type", "input"}, {"action", "back"}});
  EXPECT_EQ((*d->next_json())["action"], "back");
}

// Copying or writing a value nested this deep recurses once per level: the relay must not hold
// it, let alone pass it on to the device.
TEST_F(Limits, DeeplyNestedMessagesAreMalformed) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  auto d = device();
  Admitted c = controller(*d);

  c.client->send_text(R"({"type":"input","action":"tap","x":)" + deep + "}");
  auto reply = c.client->next_json();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "error");
  EXPECT_EQ((*reply)["error"], "malformed_message");
  c.client->send_json({{"type", "input"}, {"action", "back"}});
  EXPECT_EQ((*d->next_json())["action"], "back");

  d->send_text(R"({"type":"status","screen":)" + deep + "}");
  d->send_text(R"({"type":"frame","frameId":1,"image":"QUJD","extra":)" + deep + "}");
  d->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
  auto next = c.client->next_json();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "heartbeat");
  EXPECT_TRUE(d->is_open());
}

TEST_F(Limits, ControllersMayNotSendBinary) {
  auto d = device();
  Admitted c = controller(*d);
  c.client->send_binary("ORVF1\x02\0\0\0{}");
  ASSERT_TRUE(c.client->wait_closed());
  EXPECT_EQ(c.client->close_info()->code, 1003);
  EXPECT_TRUE(d->wait_for("stop-control"));
}

TEST_F(Limits, MalformedDeviceMessagesAreDropped) {
  auto d = device();
  Admitted c = controller(*d);
  d->send_text("{not json");
  d->send_text("[1,2,3]");
  d->send_json({{"type", "frame"}});                      // no frame number
  d->send_json({{"type", "frame"}, {"frameId", "abc"}});  // unreadable number
  d->send_binary("JPEG without a header");
  d->send_text(R"({"type":"frame","frameId":3,"image":"QUJD")");  // cut short
  d->send_json(device_hello("ABCD-EFGH", "123456", "status"));
  auto next = c.client->next_json();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "status");
  EXPECT_TRUE(d->is_open());
}

// Frames are read without their picture; whatever the text, the outcome must be the one a
// full parse gives, the picture aside.
TEST(DeviceMessages, ReadingAFrameWithoutItsPictureAgreesWithAFullParse) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string cases[] = {
      R"({"type":"frame","frameId":7,"image":"/9j/4AAQSkZJRg==","width":4})",
      R"({"type":"frame","frameId":7,"image":""})",
      R"({"type":"frame","frameId":7,"image":"QU\/J"})",  // escaped: read whole
      R"({"type":"frame","frameId":7,"image":"QUJD"})",
      R"({"type":"frame","frameId":7,"image":"QUJD"},)",       // trailing garbage
      R"({"type":"frame","frameId":7,"image":"QUJD)",          // unterminated
      R"({"type":"frame","note":""image":"x","image":"QQ"})",  // the key inside a text
      R"({"type":"frame","frameId":7,"image":"QUJD"]})",
      R"({"type":"status","image":"QUJD","name":"a"})",                   // not a frame: kept whole
      R"({"type":"frame","frameId":7,"image":"QUJD","image":"QUFB"})",    // repeated key
      R"({"type":"frame","frameId":7,"x":{"image":"QUJD"},"image":""})",  // nested first
      R"({"type":"frame","frameId":7,"x":{"image":"QUJD"}})",             // nested only
      R"(["image":"QUJD"])",
      // Nesting: too deep beside the picture, too deep in a frame read whole, and just deep
      // enough.
      R"({"type":"frame","frameId":7,"image":"QUJD","x":)" + nested(32) + "}",
      R"({"type":"frame","frameId":7,"image":"QU\/J","x":)" + nested(32) + "}",
      R"({"type":"frame","frameId":7,"image":"QUJD","x":)" + nested(31) + "}",
  };
  for (const std::string& text : cases) {
    auto full = relay::parse_object(text);
    std::string_view place;
    auto light = relay::parse_device_message(text, &place);
    ASSERT_EQ(full.has_value(), light.has_value()) << text;
    if (!full) continue;
    if ((*full)["type"] == "frame") {
      // The picture, wherever it was read from, is the frame's own.
      EXPECT_EQ(place.empty() ? light->value("image", "") : std::string(place),
                full->value("image", ""))
          << text;
      full->erase("image");
      light->erase("image");
    }
    EXPECT_EQ(*full, *light) << text;
  }
}

}  // namespace
}  // namespace orvi::test
