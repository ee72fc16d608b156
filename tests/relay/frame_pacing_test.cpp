// Frames: fan-out to controllers, per-controller pacing, acknowledgements to the device.

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/evp.h>

#include "relay/binary_frame.h"
#include "relay/frame_pacer.h"
#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

using std::chrono::milliseconds;

// Frames of a changing screen: every frame's picture differs from the one before, unless the
// test gives it one.
std::string picture_of(std::uint64_t id) {
  std::string image(3000, 'A');
  const std::string digits = std::to_string(id);
  image.replace(0, digits.size(), digits);
  return image;
}

Json json_frame(std::uint64_t id, const std::string& image = {}) {
  return {{"type", "frame"},
          {"frameId", id},
          {"image", image.empty() ? picture_of(id) : image},
          {"width", 1280},
          {"height", 720},
          {"timestamp", 1700000000000 + id}};
}

std::string binary_frame(std::uint64_t id, std::string jpeg, bool changed = true) {
  if (changed) jpeg += std::to_string(id);  // after the JPEG's end: no decoder reads it
  const std::string header =
      Json{{"frameId", id},   {"frameKind", "jpeg"}, {"width", 2},    {"height", 2},
           {"inputWidth", 4}, {"inputHeight", 4},    {"timestamp", 1}}
          .dump();
  std::string out = "ORVF1";
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + jpeg;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return out;
}

TEST(BinaryFrame, FrameNumberComesFromTheHeader) {
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(100, '\0');
  EXPECT_EQ(relay::binary_frame_number(binary_frame(77, jpeg)), 77u);
  EXPECT_EQ(relay::parse_binary_frame(binary_frame(77, jpeg, false))->jpeg, jpeg);

  std::string lying_length = binary_frame(1, "");
  lying_length[5] = '\x7f';  // header claims more bytes than the message has
  std::string oversized = binary_frame(1, "");
  oversized[7] = '\x01';  // 65536 + header: past the header limit
  const std::pair<const char*, std::string> rejected[] = {
      {"empty", ""},
      {"wrong magic", "ORVF2" + binary_frame(1, jpeg).substr(5)},
      {"short", "ORVF1\x01"},
      {"length past end", lying_length},
      {"over header limit", oversized},
      {"header not json", std::string("ORVF1\x03\0\0\0abc", 12)},
      {"no frameId", std::string("ORVF1\x02\0\0\0{}", 11)},
  };
  for (const auto& [name, message] : rejected) {
    EXPECT_FALSE(relay::binary_frame_number(message)) << name;
  }
}

TEST(FramePacerTest, AcknowledgementsAreCumulativeAndNeverBeyondWhatWasSent) {
  relay::FramePacer pacer(2, milliseconds(1000));
  const auto t = relay::FramePacer::Clock::now();
  ASSERT_TRUE(pacer.may_send(t));
  pacer.sent(5, t);
  pacer.sent(6, t);
  EXPECT_FALSE(pacer.may_send(t));
  EXPECT_EQ(pacer.acknowledge(0), 0u);
  EXPECT_EQ(pacer.acknowledge(1000), 6u) << "clamped to the highest frame sent";
  EXPECT_TRUE(pacer.may_send(t));
  EXPECT_EQ(pacer.acknowledge(6), 0u) << "nothing new";
  pacer.sent(7, t);
  pacer.sent(8, t);
  EXPECT_FALSE(pacer.may_send(t + milliseconds(999)));
  EXPECT_TRUE(pacer.may_send(t + milliseconds(1000))) << "unanswered frames are written off";
}

TEST(FramePacerTest, AControllerThatGoesOnAnsweringNothingIsWrittenOffLaterEachTime) {
  relay::FramePacer pacer(2, milliseconds(1000));
  auto t = relay::FramePacer::Clock::now();
  // Each pair of frames is written off after 1, 2, 4, ... seconds, at most half a minute.
  for (const int wait_ms : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    pacer.sent(1, t);
    pacer.sent(2, t);
    EXPECT_FALSE(pacer.may_send(t + milliseconds(wait_ms - 1))) << wait_ms;
    t += milliseconds(wait_ms);
    EXPECT_TRUE(pacer.may_send(t)) << wait_ms;
  }
  // An answer brings the usual pace back.
  pacer.sent(3, t);
  EXPECT_EQ(pacer.acknowledge(3), 3u);
  pacer.sent(4, t);
  pacer.sent(5, t);
  EXPECT_TRUE(pacer.may_send(t + milliseconds(1000)));
}

TEST(FramePacerTest, AFrameReplacedBeforeItWasWrittenGivesUpItsPlace) {
  relay::FramePacer pacer(2, milliseconds(1000));
  const auto t = relay::FramePacer::Clock::now();
  pacer.sent(1, t);
  pacer.sent(2, t);
  pacer.replace_newest(3, t);
  EXPECT_EQ(pacer.unacked(), 2u);
  EXPECT_FALSE(pacer.may_send(t));
  EXPECT_EQ(pacer.acknowledge(1), 1u);
  EXPECT_EQ(pacer.acknowledge(3), 3u) << "the newer frame is the one on its way";
  EXPECT_EQ(pacer.unacked(), 0u);
}

class FramePacing : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override { c.frame_ack_timeout = milliseconds(60'000); }
};

TEST_F(FramePacing, FastViewerSetsThePaceAndAStalledOneGetsNoBacklog) {
  auto d = device();
  Admitted fast = controller(*d);
  Admitted stalled = controller(*d);

  // The device behaves as the agent does: it sends the next frame once the last is acknowledged.
  for (std::uint64_t id = 1; id <= 10; ++id) {
    d->send_json(json_frame(id));
    auto frame = fast.client->next_json();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["frameId"], id);
    fast.client->send_json({{"type", "frame-ack"}, {"frameId", id}});
    auto ack = d->next_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Json{{"type", "frame-ack"}, {"frameId", id}}));
  }

  // The stalled viewer got two frames and then nothing: a marker status comes right after.
  d->send_json(device_hello("ABCD-EFGH", "123456", "status"));
  std::vector<std::uint64_t> got;
  while (auto m = stalled.client->next_json()) {
    if ((*m)["type"] == "status") break;
    got.push_back((*m)["frameId"]);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));

  // When it catches up it gets frames again; the device hears no stale acknowledgement.
  stalled.client->send_json({{"type", "frame-ack"}, {"frameId", 2}});
  // The relay answers a viewer's messages in order: once the pong is back, the ack is in.
  stalled.client->send_json({{"type", "ping"}});
  ASSERT_TRUE(stalled.client->wait_for("pong"));
  d->send_json(json_frame(11));
  auto frame = stalled.client->wait_for("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["frameId"], 11);
  fast.client->wait_for("frame");
  fast.client->send_json({{"type", "frame-ack"}, {"frameId", 11}});
  auto ack = d->next_json();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["frameId"], 11);

  EXPECT_EQ(relay_->metrics().frames_forwarded, 14u);  // 11 + 3
  EXPECT_EQ(relay_->metrics().frames_skipped, 8u);
}

TEST_F(FramePacing, BinaryFramesPassUnchangedAndArePacedByTheirHeader) {
  auto d = device();
  Admitted c = controller(*d);
  std::string jpeg("\xff\xd8\xff\xe0", 4);
  for (int i = 0; i < 256; ++i) jpeg.push_back(static_cast<char>(i));
  const std::string f1 = binary_frame(41, jpeg), f2 = binary_frame(42, jpeg),
                    f3 = binary_frame(43, jpeg);
  d->send_binary(f1);
  d->send_binary("ORVF1 garbage");  // dropped, not counted
  d->send_binary(f2);
  d->send_binary(f3);  // third unacknowledged: skipped

  auto m1 = c.client->next();
  auto m2 = c.client->next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_TRUE(m1->binary);
  EXPECT_EQ(m1->data, f1);
  EXPECT_EQ(m2->data, f2);

  c.client->send_json({{"type", "frame-ack"}, {"frameId", 41}});
  EXPECT_EQ((*d->next_json())["frameId"], 41);
  d->send_binary(f3);
  auto m3 = c.client->next();
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->data, f3);
  // Counted once handed to the connection, which may already have written it.
  EXPECT_TRUE(eventually([&] {
    return relay_->metrics().frame_bytes_forwarded == f1.size() + f2.size() + f3.size();
  }));
}

TEST_F(FramePacing, AcknowledgementsAheadOfWhatWasSentAreCutDown) {
  auto d = device();
  Admitted c = controller(*d);
  d->send_json(json_frame(7));
  ASSERT_TRUE(c.client->wait_for("frame"));
  c.client->send_json({{"type", "frame-ack"}, {"frameId", "999"}});
  auto ack = d->next_json();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["frameId"], 7);
  // Malformed and repeated acknowledgements say nothing to the device.
  c.client->send_json({{"type", "frame-ack"}, {"frameId", "seven"}});
  c.client->send_json({{"type", "frame-ack"}});
  c.client->send_json({{"type", "frame-ack"}, {"frameId", 7}});
  c.client->send_json({{"type", "input"}, {"action", "home"}});
  EXPECT_EQ((*d->next_json())["type"], "input");
}

// A controller whose page stops reading: a tiny receive buffer and no read until the test asks
// for a message, so whatever the relay writes to it backs up in the relay's own queue.
class SilentController {
 public:
  SilentController(std::uint16_t port, const std::string& id, const std::string& code) {
    namespace net = boost::asio;
    auto& socket = ws_.next_layer();
    socket.open(net::ip::tcp::v4());
    // Set before connecting, so the window the relay sees stays small from the start.
    socket.set_option(net::socket_base::receive_buffer_size(4096));
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/controller");
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.text(true);
    ws_.write(net::buffer(
        Json{{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}}.dump()));
  }

  std::optional<WsMessage> next(std::chrono::milliseconds timeout = 10s) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> result;
    ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!result) {
      ws_.next_layer().close();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    return WsMessage{boost::beast::buffers_to_string(buffer.data()), ws_.got_binary(), {}};
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
};

class SlowConnection : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    // Pacing lets every frame through: what is tested is the connection's own queue.
    c.max_unacked_frames = 16;
    c.frame_ack_timeout = milliseconds(60'000);
    c.device_max_message_bytes = 16 * 1024 * 1024;
    c.max_queued_bytes = 64 * 1024 * 1024;
  }
};

TEST_F(SlowConnection, AFrameStillWaitingToBeWrittenIsReplacedByTheNewest) {
  auto d = device();
  SilentController c(relay_->port(), "ABCD-EFGH", "123456");
  auto admitted = c.next();
  ASSERT_TRUE(admitted);
  ASSERT_EQ(Json::parse(admitted->data)["type"], "admitted");
  ASSERT_TRUE(d->wait_for("control-request"));

  // Larger than everything the kernel buffers between relay and viewer on loopback: the
  // first frame's write cannot finish, so each later frame finds the one before it waiting.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(6 << 20, 'J');
  for (std::uint64_t id = 1; id <= 5; ++id) d->send_binary(binary_frame(id, jpeg));
  // Frame 1 is being written and one frame waits; the three others were each dropped.
  ASSERT_TRUE(eventually([&] { return relay_->metrics().frames_skipped == 3; }, 10s));
  d->send_json(device_hello("ABCD-EFGH", "123456", "status"));

  std::vector<std::uint64_t> frames;
  for (;;) {
    auto m = c.next();
    ASSERT_TRUE(m);
    if (!m->binary) {
      EXPECT_EQ(Json::parse(m->data)["type"], "status");
      break;
    }
    frames.push_back(relay::binary_frame_number(m->data).value_or(0));
  }
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{1, 5})) << "the newest frame, not a stale one";
}

class FrameAckTimeout : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override { c.frame_ack_timeout = milliseconds(200); }
};

TEST_F(FrameAckTimeout, AViewerThatNeverAnswersStillGetsAnOccasionalFrame) {
  auto d = device();
  Admitted c = controller(*d);
  d->send_json(json_frame(1));
  d->send_json(json_frame(2));
  d->send_json(json_frame(3));
  EXPECT_EQ((*c.client->next_json())["frameId"], 1);
  EXPECT_EQ((*c.client->next_json())["frameId"], 2);
  std::uint64_t next_id = 4;
  ASSERT_TRUE(eventually([&] {
    d->send_json(json_frame(next_id++));
    return c.client->next(milliseconds(20)).has_value();
  }));
  EXPECT_GE(relay_->metrics().frames_skipped, 1u);
}


class UnchangedFrames : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    c.frame_ack_timeout = milliseconds(60'000);
    c.frame_keepalive = milliseconds(60'000);
  }
};

TEST_F(UnchangedFrames, AreNotSentButAcknowledgedInTheControllersPlace) {
  auto d = device();
  Admitted c = controller(*d);
  const std::string still = picture_of(1);
  d->send_json(json_frame(1, still));
  ASSERT_EQ((*c.client->wait_for("frame"))["frameId"], 1);

  // The screen stays as it is: the device's pacing goes on although the page neither got
  // these frames nor acknowledged anything.
  for (std::uint64_t id = 2; id <= 4; ++id) {
    d->send_json(json_frame(id, still));
    auto ack = d->next_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Json{{"type", "frame-ack"}, {"frameId", id}}));
  }
  EXPECT_EQ(relay_->metrics().frames_unchanged, 3u);

  // A controller that comes later has not seen the picture yet: it gets it, the first does not.
  Admitted late = controller(*d);
  d->send_json(json_frame(5, still));
  EXPECT_EQ((*late.client->wait_for("frame"))["frameId"], 5);
  // The screen changes: the next frame goes to both.
  d->send_json(json_frame(6));
  EXPECT_EQ((*c.client->next_json())["frameId"], 6) << "frames 2 to 5 never came";
  EXPECT_EQ((*late.client->next_json())["frameId"], 6);

  // The same for binary frames: the picture is the JPEG, whatever the header says.
  c.client->send_json({{"type", "frame-ack"}, {"frameId", 6}});
  for (;;) {  // the relay has taken the acknowledgement once the device hears of it
    auto ack = d->wait_for("frame-ack");
    ASSERT_TRUE(ack);
    if ((*ack)["frameId"] == 6) break;
  }
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(500, 'J');
  d->send_binary(binary_frame(7, jpeg, false));
  d->send_binary(binary_frame(8, jpeg, false));
  d->send_binary(binary_frame(9, jpeg));
  std::vector<std::uint64_t> got;
  while (got.size() < 2) {
    auto m = c.client->next();
    ASSERT_TRUE(m);
    if (m->binary) got.push_back(relay::binary_frame_number(m->data).value_or(0));
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{7, 9}));
}

class FrameKeepAlive : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    c.frame_ack_timeout = milliseconds(60'000);
    c.frame_keepalive = milliseconds(0);  // due at once: no waiting in the test
  }
};

TEST_F(FrameKeepAlive, AnUnchangedPictureIsSentAgainOnceTheKeepAliveIsDue) {
  auto d = device();
  Admitted c = controller(*d);
  const std::string still = picture_of(1);
  d->send_json(json_frame(1, still));
  ASSERT_EQ((*c.client->wait_for("frame"))["frameId"], 1);
  d->send_json(json_frame(2, still));
  auto frame = c.client->wait_for("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["frameId"], 2);
}

// A controller of ours asks for extensions in its hello; the relay grants those it knows.
Admitted controller_asking(RelayClient& d, const std::string& url, const Json& extensions) {
  Admitted out;
  out.client = RelayClient::connect(url);
  Json hello = {{"type", "hello-controller"}, {"deviceId", "ABCD-EFGH"}, {"verificationCode", "123456"}};
  if (!extensions.is_null()) hello["extensions"] = extensions;
  out.client->send_json(hello);
  auto admitted = out.client->wait_for("admitted");
  EXPECT_TRUE(admitted);
  if (admitted) out.admitted = *admitted;
  EXPECT_TRUE(d.wait_for("control-request"));
  return out;
}

TEST_F(FramePacing, ExtensionsChangeOnlyTheControllersThatAskedForThem) {
  auto d = device();
  Admitted ours = controller_asking(
      *d, ws_url("/controller"), Json::array({"binary-frames", "early-frame", "colour", "early-frame", 7}));
  Admitted plain = controller_asking(*d, ws_url("/controller"), nullptr);
  EXPECT_EQ(ours.admitted["extensions"], Json::array({"binary-frames", "early-frame"}));
  EXPECT_FALSE(plain.admitted.contains("extensions"));

  // Binary frames: the picture decoded behind a header of the frame's other fields.
  std::string jpeg = std::string("\xff\xd8\xff\xe0", 4);
  for (int i = 0; i < 256; ++i) jpeg.push_back(static_cast<char>(i));
  const Json sent = json_frame(1, base64(jpeg));
  d->send_json(sent);
  auto as_binary = ours.client->next();
  ASSERT_TRUE(as_binary);
  ASSERT_TRUE(as_binary->binary);
  auto parts = relay::parse_binary_frame(as_binary->data);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->frame_id, 1u);
  EXPECT_EQ(parts->jpeg, jpeg);
  const auto header_length = static_cast<unsigned char>(as_binary->data[5]) |
                             static_cast<unsigned char>(as_binary->data[6]) << 8;
  EXPECT_EQ(Json::parse(as_binary->data.substr(9, header_length)),
            (Json{{"frameId", 1}, {"width", 1280}, {"height", 720}, {"timestamp", 1700000000001}}));
  auto as_text = plain.client->next();
  ASSERT_TRUE(as_text);
  EXPECT_FALSE(as_text->binary);
  EXPECT_EQ(as_text->data, sent.dump()) << "forwarded as the device sent it";

  // A picture that is not whole Base64 reaches even our controller as the device sent it.
  d->send_json(json_frame(2, "QUJ"));
  auto odd = ours.client->next();
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->binary);
  EXPECT_EQ(Json::parse(odd->data)["frameId"], 2);

  // The early-frame field reaches the device only from a controller that asked for it.
  for (auto* c : {&ours, &plain}) {
    c->client->send_json({{"type", "input"}, {"action", "tap"}, {"x", 1}, {"y", 1}, {"earlyFrame", true}});
    auto input = d->wait_for("input");
    ASSERT_TRUE(input);
    EXPECT_EQ((*input)["sessionId"], c->session_id());
    EXPECT_EQ(input->contains("earlyFrame"), c == &ours);
  }
}

}  // namespace
}  // namespace orvi::test
