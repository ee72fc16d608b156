// When frames are taken, on a clock the test drives: the normal pacing for any controller, and
// the early frame after an input only for one that asked.

#include "agent/stream/frame_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvi {
namespace {

constexpr double PERIOD = 0.1;
constexpr double FAST = 0.05;
constexpr double SETTLE = 0.015;

// Runs a capture worker that grabs whenever the schedule says, from time 0 to `until`, with
// inputs asking for early frames at `asks` and dragging (fast frames) in [drag_from, drag_to).
std::vector<double> grabs(double until, std::vector<double> asks = {}, double drag_from = -1,
                          double drag_to = -1) {
  FrameSchedule schedule(PERIOD, FAST, SETTLE);
  std::vector<double> taken;
  double t = 0.0;
  std::size_t next_ask = 0;
  while (t <= until + 1e-9) {
    const bool fast = t >= drag_from && t < drag_to;
    schedule.grabbed(t, fast);
    taken.push_back(t);
    // Asks come in while the worker waits; each may bring the next grab forward.
    double due = schedule.next_grab();
    while (next_ask < asks.size() && asks[next_ask] < due) {
      schedule.ask_early_frame(asks[next_ask++]);
      due = schedule.next_grab();
    }
    t = due;
  }
  return taken;
}

void expect_times(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "grab " << i;
}

TEST(FrameSchedule, WithoutAsksFramesComeTenASecondAndTwentyWhileDragging) {
  expect_times(grabs(0.5), {0.0, 0.1, 0.2, 0.3, 0.4, 0.5});
  // Dragging from 0.2 to 0.3: the frames taken then are followed after 50 ms.
  expect_times(grabs(0.5, {}, 0.2, 0.3), {0.0, 0.1, 0.2, 0.25, 0.3, 0.4, 0.5});
}

TEST(FrameSchedule, AnAskedEarlyFrameComesAfterTheSettleTimeThenThePeriodResumes) {
  struct Case {
    const char* name;
    std::vector<double> asks;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"mid-period", {0.03}, {0.0, 0.045, 0.145, 0.245}},
      {"late in the period", {0.06}, {0.0, 0.075, 0.175, 0.275}},
      // The normal frame at 0.1 came before the input had settled: the early one is still owed.
      {"settling across a normal frame", {0.09}, {0.0, 0.1, 0.105, 0.205}},
      // A burst of inputs: one early frame, after the last has settled.
      {"a burst", {0.03, 0.035, 0.04}, {0.0, 0.055, 0.155, 0.255}},
      // Early frames come at most at the drag pace, however fast the inputs.
      {"inputs every 20 ms", {0.03, 0.05, 0.07, 0.09, 0.11},
       {0.0, 0.045, 0.105, 0.155, 0.255}},
      // After a normal frame: the early frame owes nothing to it.
      {"right after a grab", {0.101}, {0.0, 0.1, 0.116, 0.216}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_times(grabs(0.3, c.asks), c.want);
  }
}

}  // namespace
}  // namespace orvi
