// The registry of IDs held for devices that left: how long a hold lasts and what a full
// registry lets go of.

#include <gtest/gtest.h>

#include "relay/device_id_holds.h"

namespace orvi::test {
namespace {

using namespace std::chrono_literals;
using relay::code_digest;
using relay::DeviceIdHolds;

TEST(DeviceIdHolds, AHoldKeepsTheCodesDigestUntilItEnds) {
  DeviceIdHolds holds(1h, 10);
  const auto t = DeviceIdHolds::Clock::now();
  holds.hold("ABCD-EFGH", code_digest("123456"), 8h, t);

  const auto* kept = holds.find("ABCD-EFGH", t + 1h - 1ms);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(relay::digests_equal(*kept, code_digest("123456")));
  EXPECT_FALSE(relay::digests_equal(*kept, code_digest("123457")));
  EXPECT_FALSE(holds.find("ABCD-EFGH", t + 1h));
  EXPECT_FALSE(holds.find("WXYZ-1234", t));

  holds.expire(t + 1h);
  EXPECT_EQ(holds.size(), 0u);

  DeviceIdHolds off(0h, 10);
  off.hold("ABCD-EFGH", code_digest("123456"), 8h, t);
  EXPECT_FALSE(off.find("ABCD-EFGH", t));
}

TEST(DeviceIdHolds, AFullRegistryLetsGoOfTheShortestStayFirst) {
  DeviceIdHolds holds(1h, 3);
  const auto t = DeviceIdHolds::Clock::now();
  const auto code = code_digest("123456");
  holds.hold("DESK-0001", code, 10h, t);
  holds.hold("LAPT-0001", code, 2h, t);
  holds.hold("SCAN-0001", code, 1s, t);

  // A laptop that was online for an hour pushes out the throw-away registration.
  EXPECT_EQ(holds.hold("LAPT-0002", code, 1h, t), 1u);
  EXPECT_FALSE(holds.find("SCAN-0001", t));
  // A newcomer shorter than everything kept is not kept.
  EXPECT_EQ(holds.hold("SCAN-0002", code, 2s, t), 0u);
  EXPECT_FALSE(holds.find("SCAN-0002", t));
  for (const char* id : {"DESK-0001", "LAPT-0001", "LAPT-0002"}) {
    EXPECT_TRUE(holds.find(id, t)) << id;
  }
  EXPECT_EQ(holds.size(), 3u);

  // Holding an ID again replaces its hold rather than adding one.
  holds.hold("DESK-0001", code_digest("654321"), 11h, t + 30min);
  EXPECT_EQ(holds.size(), 3u);
  EXPECT_TRUE(relay::digests_equal(*holds.find("DESK-0001", t + 80min), code_digest("654321")));
}

}  // namespace
}  // namespace orvi::test
