// The in-flight rule with a clock the test controls.

#include "agent/stream/backpressure.h"

#include <gtest/gtest.h>

#include <variant>

namespace orvi {
namespace {

// Each step type maps to one FrameBackpressure call; times are seconds on the test's own clock,
// passed in explicitly.
struct Sent {
  std::int64_t id;
  double at;
};
// As the cases show, an ack releases its own id and every lower one.
struct Ack {
  std::int64_t id;
};
struct Reset {};
// Handed to the connection; its write then completes (Written) or never happens (Dropped).
struct Queued {
  std::int64_t id;
};
struct Written {
  std::int64_t id;
  double at;
};
struct Dropped {
  std::int64_t id;
};
using Step = std::variant<Sent, Ack, Reset, Queued, Written, Dropped>;

// check_at is the time given to at_limit; pauses and in_flight are the results expected at that
// moment.
struct Case {
  const char* name;
  std::vector<Step> steps;
  double check_at;
  bool pauses;
  std::size_t in_flight;
};

TEST(FrameBackpressure, Rules) {
  // The cases fix the rules: two counted frames pause, and the grace is 1.25 s. Frames sent at 0.0
  // still count at 1.25 but not at 1.3. Registering frame 3 at 1.4 writes off frames 1 (age 1.4)
  // and 2 (age 1.3), leaving 1 in flight.
  const Case cases[] = {
      {"one frame does not pause", {Sent{1, 0.0}}, 0.1, false, 1},
      {"two unacknowledged frames pause", {Sent{1, 0.0}, Sent{2, 0.1}}, 0.2, true, 2},
      {"an ack of the second releases both", {Sent{1, 0.0}, Sent{2, 0.1}, Ack{2}}, 0.2, false, 0},
      {"an ack of the first releases one", {Sent{1, 0.0}, Sent{2, 0.1}, Ack{1}}, 0.2, false, 1},
      {"ack 0 changes nothing", {Sent{1, 0.0}, Sent{2, 0.1}, Ack{0}}, 0.2, true, 2},
      {"an ack far ahead clears all", {Sent{1, 0.0}, Sent{2, 0.1}, Ack{999}}, 0.2, false, 0},
      {"frames older than the grace are written off", {Sent{1, 0.0}, Sent{2, 0.0}}, 1.3, false, 0},
      {"exactly at the grace they still count", {Sent{1, 0.0}, Sent{2, 0.0}}, 1.25, true, 2},
      {"registration writes off old frames",
       {Sent{1, 0.0}, Sent{2, 0.1}, Sent{3, 1.4}},
       1.4,
       false,
       1},
      {"reset empties", {Sent{1, 0.0}, Sent{2, 0.1}, Reset{}}, 0.2, false, 0},
      {"a number sent twice counts once", {Sent{5, 0.0}, Sent{5, 0.1}}, 0.2, false, 1},
      {"a frame still being written pauses, uncounted", {Queued{1}}, 0.1, true, 0},
      {"a written frame counts from its write, not its queueing",
       {Queued{1}, Written{1, 1.0}, Queued{2}, Written{2, 1.1}},
       2.0,
       true,
       2},
      {"a dropped frame never counts", {Queued{1}, Dropped{1}}, 0.1, false, 0},
      {"an ack that overtakes the write leaves nothing",
       {Queued{1}, Ack{1}, Written{1, 0.1}},
       0.2,
       false,
       0},
      {"a reset forgets a frame being written",
       {Queued{1}, Reset{}, Written{1, 0.1}},
       0.2,
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBackpressure b;
    for (const auto& step : c.steps) {
      if (const auto* s = std::get_if<Sent>(&step)) b.note_frame_sent(s->id, s->at);
      if (const auto* a = std::get_if<Ack>(&step)) b.acknowledge(a->id);
      if (std::holds_alternative<Reset>(step)) b.reset();
      if (const auto* q = std::get_if<Queued>(&step)) b.note_frame_queued(q->id);
      if (const auto* w = std::get_if<Written>(&step)) b.note_frame_written(w->id, true, w->at);
      // A dropped write is reported as unsuccessful with time 0.0, which the cases show is never
      // counted.
      if (const auto* d = std::get_if<Dropped>(&step)) b.note_frame_written(d->id, false, 0.0);
    }
    // at_limit is checked first, at check_at, so that any writing-off it does is reflected in the
    // in_flight count that follows.
    EXPECT_EQ(b.at_limit(c.check_at), c.pauses);
    EXPECT_EQ(b.in_flight(), c.in_flight);
  }
}

}  // namespace
}  // namespace orvi
