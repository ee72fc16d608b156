// The bound and the order of the client's outbound queue, without a socket.

#include "agent/core/outbound_queue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvi {
namespace {

// A control message is only a payload. The fill character marks it so the pop order can be read
// from first bytes.
OutboundMessage control(std::size_t bytes, char fill = 'c') {
  OutboundMessage m;
  m.payload = std::string(bytes, fill);
  return m;
}

// As the engine sends a picture: a short header, the picture as the body; both count.
OutboundMessage frame(std::size_t bytes, char fill = 'f') {
  // frame(100) gives an 8-byte header and a 92-byte body. A frame under 8 bytes is all header with
  // an empty body.
  OutboundMessage m;
  m.payload = std::string(std::min<std::size_t>(bytes, 8), fill);
  m.body = std::string(bytes - m.payload.size(), fill);
  m.frame = true;
  return m;
}

// Traced: frame 1 (100) plus control a (10) is 110. Frame 2 displaces frame 1, which comes back in
// `displaced`, so the count stays 110. Control b brings it to 120. Pops give the controls in push
// order, then the one waiting frame: "ab2".
TEST(OutboundQueue, ControlMessagesGoFirstInTheirOrderAndOnlyTheNewestFrameWaits) {
  OutboundQueue q(1000);
  ASSERT_TRUE(q.push(frame(100, '1')).accepted);
  ASSERT_TRUE(q.push(control(10, 'a')).accepted);
  auto pushed = q.push(frame(100, '2'));
  ASSERT_TRUE(pushed.accepted);
  ASSERT_TRUE(pushed.displaced);
  EXPECT_EQ(pushed.displaced->payload[0], '1');
  ASSERT_TRUE(q.push(control(10, 'b')).accepted);
  EXPECT_EQ(q.bytes(), 120u);

  std::string order;
  while (auto m = q.pop()) order += m->payload[0];
  EXPECT_EQ(order, "ab2");
  // Popped messages stay counted until their writes end.
  EXPECT_EQ(q.bytes(), 120u);
  // Each finished write gives back its own size, 10 + 10 + 100 = 120, which brings the count to 0.
  q.write_ended(10);
  q.write_ended(10);
  q.write_ended(100);
  EXPECT_EQ(q.bytes(), 0u);
}

// Each case pushes and pops a control message of `writing` bytes, so those bytes count against the
// bound of 1000 without waiting. 600 + 400 fits exactly, and 401 is refused with the count
// unchanged. A 700-byte frame replacing a waiting 600-byte frame gives 300 + 700 = 1000, while 701
// is refused and the count stays 900.
TEST(OutboundQueue, Bound) {
  struct Case {
    const char* name;
    std::size_t writing;        // bytes of a message being written
    std::size_t waiting_frame;  // 0: none
    OutboundMessage push;
    bool accepted;
    std::size_t bytes_after;
  };
  Case cases[] = {
      {"a control message that fills the queue exactly", 600, 0, control(400), true, 1000},
      {"a control message one byte over", 600, 0, control(401), false, 600},
      {"a frame may use the room of the frame it displaces", 300, 600, frame(700), true, 1000},
      {"a frame too big even then is refused", 300, 600, frame(701), false, 900},
      {"the message being written counts", 900, 0, frame(101), false, 900},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueue q(1000);
    ASSERT_TRUE(q.push(control(c.writing)).accepted);
    ASSERT_TRUE(q.pop());
    if (c.waiting_frame) {
      ASSERT_TRUE(q.push(frame(c.waiting_frame, 'w')).accepted);
    }
    EXPECT_EQ(q.push(std::move(c.push)).accepted, c.accepted);
    EXPECT_EQ(q.bytes(), c.bytes_after);
    if (c.waiting_frame && !c.accepted) {
      auto left = q.pop();
      ASSERT_TRUE(left);
      EXPECT_EQ(left->payload[0], 'w') << "a refused frame leaves the waiting one in place";
    }
  }
}

// The 10-byte control and the 50-byte frame come back. The popped 100 bytes stay counted, and
// nothing is left to pop.
TEST(OutboundQueue, TakeAllHandsBackEverythingWaitingButNotTheWrite) {
  OutboundQueue q(1000);
  ASSERT_TRUE(q.push(control(100)).accepted);
  ASSERT_TRUE(q.pop());
  ASSERT_TRUE(q.push(control(10)).accepted);
  ASSERT_TRUE(q.push(frame(50)).accepted);
  EXPECT_EQ(q.take_all().size(), 2u);
  EXPECT_EQ(q.bytes(), 100u);
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace orvi
