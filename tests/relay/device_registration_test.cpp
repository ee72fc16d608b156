// Devices on /ws: registration, replacement of an online ID, refusal, silence, the hold on the
// ID of a device that left.

#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

class DeviceRegistration : public RelayFixture {
 protected:
  // The short timeouts keep the silence tests quick, and two free failures with a 600 ms first
  // lock-out are the numbers the squatting test checks; handing over the stepped clock means holds
  // and lock-outs end only when a test advances it.
  void configure(relay::RelayConfig& c) override {
    c.device_timeout = std::chrono::milliseconds(400);
    c.login_timeout = std::chrono::milliseconds(300);
    c.lockout.free_failures = 2;
    c.lockout.initial_lockout = std::chrono::milliseconds(600);
    clock_ = clock.source();
  }

  // What a device registering `id` with `code` is told; refusals must also close.
  Json register_as(const std::string& id, const std::string& code, const std::string& source = {}) {
    // The source address lets the tests show that refusals and lock-outs follow the ID, not the
    // address asking.
    auto client = RelayClient::connect(ws_url("/ws"), {}, source);
    client->send_json(device_hello(id, code));
    auto reply = client->next_json();
    EXPECT_TRUE(reply);
    // A refused device must also see its connection closed, so each caller gets that check without
    // writing it.
    if (reply && (*reply)["type"] == "error") {
      EXPECT_TRUE(client->wait_closed());
    }
    // Nothing received gives a null Json, so the callers' field comparisons fail instead of
    // dereferencing an empty optional.
    return reply.value_or(Json());
  }

  // A registered device leaves and the relay has noticed.
  void leave(std::unique_ptr<RelayClient> client) {
    client->close();
    // Waiting until the relay counts the device gone means the checks on its held ID that follow
    // run only after the relay has taken the close.
    ASSERT_TRUE(eventually([&] { return relay_->metrics().devices_online == 0; }));
  }

  SteppedClock clock;
};

TEST_F(DeviceRegistration, HelloDeviceRegistersAndIsAnsweredWithHello) {
  auto client = RelayClient::connect(ws_url("/ws"));
  client->send_json(device_hello("abcd-efgh", "123456"));
  auto hello = client->next_json();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], "hello");
  // The ID was sent in lower case and comes back upper case, so the relay keeps IDs in one case.
  EXPECT_EQ((*hello)["id"], "ABCD-EFGH");
  EXPECT_TRUE(eventually([&] { return relay_->metrics().devices_online == 1; }));

  // The code of the registration is the one controllers must present.
  auto wrong = controller_hello("ABCD-EFGH", "654321");
  EXPECT_EQ(wrong->wait_for("refused").value_or(Json())["reason"], "wrong_code");
  Admitted right = controller(*client);
  EXPECT_FALSE(right.session_id().empty());
}

TEST_F(DeviceRegistration, FirstMessageMustBeAHelloDevice) {
  struct Case {
    const char* name;
    std::string message;
    bool binary;
  };
  // Each case is a first message the relay must answer by closing with 1008 and registering
  // nothing; the short ID has three letters in its first group where four are needed.
  const Case cases[] = {
      {"status first", device_hello("ABCD-EFGH", "123456", "status").dump(), false},
      {"not json", "hello there", false},
      {"json array", "[1,2]", false},
      {"binary", "ORVF1\x02\0\0\0{}", true},
      {"no id", Json{{"type", "hello-device"}, {"verificationCode", "123456"}}.dump(), false},
      {"no code", Json{{"type", "hello-device"}, {"id", "ABCD-EFGH"}}.dump(), false},
      {"id too short", device_hello("ABC-EFGH", "123456").dump(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RelayClient::connect(ws_url("/ws"));
    c.binary ? client->send_binary(c.message) : client->send_text(c.message);
    ASSERT_TRUE(client->wait_closed());
    EXPECT_EQ(client->close_info()->code, 1008);
  }
  EXPECT_EQ(relay_->metrics().devices_online, 0);
}

TEST_F(DeviceRegistration, SilentConnectionIsClosedAfterTheLoginTimeout) {
  auto client = RelayClient::connect(ws_url("/ws"));
  // The login timeout is 300 ms, so three seconds leaves ample room before the wait gives up.
  ASSERT_TRUE(client->wait_closed(3s));
  EXPECT_EQ(client->close_info()->code, 1008);
}

TEST_F(DeviceRegistration, SameCodeReplacesTheOnlineConnectionAndKeepsItsControllers) {
  auto first = device();
  Admitted viewer = controller(*first);

  auto second = RelayClient::connect(ws_url("/ws"));
  second->send_json(device_hello("ABCD-EFGH", "123456"));
  ASSERT_TRUE(second->wait_for("hello"));

  // The old connection is told, then closed.
  auto replaced = first->next_json();
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["type"], "server-replaced");
  ASSERT_TRUE(first->wait_closed());

  // The controller stays: the new connection is asked to serve it.
  auto request = second->wait_for("control-request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["sessionId"], viewer.session_id());
  // A count of one shows the controller admitted at the first connection was carried over to the
  // second.
  EXPECT_EQ((*request)["controllerCount"], 1);
  second->send_json(device_hello("ABCD-EFGH", "123456", "status"));
  auto status = viewer.client->wait_for("status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(viewer.client->is_open());
  EXPECT_EQ(relay_->metrics().devices_online, 1);
}

TEST_F(DeviceRegistration, AnotherCodeForAnOnlineIdIsRefusedAndTheOwnerStays) {
  auto owner = device();
  Admitted viewer = controller(*owner);

  auto intruder = RelayClient::connect(ws_url("/ws"));
  intruder->send_json(device_hello("ABCD-EFGH", "999999"));
  auto error = intruder->next_json();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["type"], "error");
  EXPECT_EQ((*error)["error"], "device_id_in_use");
  ASSERT_TRUE(intruder->wait_closed());
  EXPECT_EQ(intruder->close_info()->code, 1008);

  owner->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
  EXPECT_TRUE(viewer.client->wait_for("heartbeat"));
  EXPECT_TRUE(owner->is_open());
  // Nothing pending shows the refused intruder caused no message at the owner at all.
  EXPECT_EQ(owner->pending(), 0u);  // no server-replaced
}

TEST_F(DeviceRegistration, SilentDeviceIsDroppedAndItsControllersAreToldWhy) {
  auto silent = device();
  Admitted viewer = controller(*silent);

  // The device sends nothing after its hello, so the 400 ms device timeout drops it well within
  // the three seconds.
  auto offline = viewer.client->wait_for("device-offline", 3s);
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["deviceId"], "ABCD-EFGH");
  ASSERT_TRUE(viewer.client->wait_closed());
  EXPECT_EQ(viewer.client->close_info()->reason, "device_offline");
  ASSERT_TRUE(silent->wait_closed());
  EXPECT_TRUE(eventually([&] { return relay_->metrics().devices_online == 0; }));
  EXPECT_EQ(relay_->metrics().controllers_connected, 0);

  auto late = controller_hello("ABCD-EFGH", "123456");
  EXPECT_EQ(late->wait_for("refused").value_or(Json())["reason"], "device_offline");
}

TEST_F(DeviceRegistration, HeartbeatsKeepADeviceOnline) {
  auto client = device();
  // Heartbeats go out for three device timeouts, each followed by a quarter-timeout wait that both
  // paces them and fails the test if the relay closes.
  const auto until = std::chrono::steady_clock::now() + 3 * config_.device_timeout;
  while (std::chrono::steady_clock::now() < until) {
    client->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
    ASSERT_FALSE(client->wait_closed(config_.device_timeout / 4));
  }
  EXPECT_EQ(relay_->metrics().devices_online, 1);
}

TEST_F(DeviceRegistration, ClosingTheConnectionTakesTheDeviceOffline) {
  auto client = device();
  client->close();
  EXPECT_TRUE(eventually([&] { return relay_->metrics().devices_online == 0; }));
  // Its own code brings it back.
  device("ABCD-EFGH", "123456");
}

TEST_F(DeviceRegistration, ALeftDevicesIdStaysBoundToItsCodeForTheHold) {
  leave(device());
  EXPECT_EQ(relay_->metrics().device_ids_held, 1);

  // Someone else cannot take the ID while its laptop sleeps.
  Json squat = register_as("ABCD-EFGH", "999999", "127.0.0.2");
  EXPECT_EQ(squat["type"], "error");
  EXPECT_EQ(squat["error"], "device_id_in_use");

  // Its viewers are told it is offline, however often they ask: a device that is only away
  // costs them nothing.
  for (int i = 0; i < 4; ++i) {
    auto viewer = controller_hello("ABCD-EFGH", "123456");
    Json r = viewer->wait_for("refused").value_or(Json());
    EXPECT_EQ(r["reason"], "device_offline");
    EXPECT_FALSE(r.contains("retryAfterMs"));
  }

  // The device itself comes back with its code, from wherever it is now; it stays connected
  // while the relay's books are read.
  auto back = RelayClient::connect(ws_url("/ws"), {}, "127.0.0.3");
  back->send_json(device_hello("ABCD-EFGH", "123456"));
  EXPECT_TRUE(back->wait_for("hello"));
  EXPECT_TRUE(eventually([&] { return relay_->metrics().devices_online == 1; }));
  // Coming back with its own code ends the hold, so the held count drops to zero.
  EXPECT_EQ(relay_->metrics().device_ids_held, 0);
}

TEST_F(DeviceRegistration, AfterTheHoldTheIdIsFreeForAnyCode) {
  leave(device());
  // One millisecond short of the hold it is still refused and at exactly the hold it is free, so a
  // hold lasts from its start up to but not including start plus its length.
  clock.advance(config_.device_id_hold - std::chrono::milliseconds(1));
  EXPECT_EQ(register_as("ABCD-EFGH", "777777")["error"], "device_id_in_use");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(register_as("ABCD-EFGH", "777777")["type"], "hello");
}

TEST_F(DeviceRegistration, SquattingAHeldIdIsThrottledLikeGuessingItsCode) {
  leave(device());
  // Attempts one and two are within the two free failures and come back without a retry time.
  for (int i = 0; i < 2; ++i) {
    Json r = register_as("ABCD-EFGH", "00000" + std::to_string(i), "127.0.0.2");
    EXPECT_EQ(r["error"], "device_id_in_use");
    EXPECT_FALSE(r.contains("retryAfterMs")) << "attempt " << i + 1 << " is still free";
  }
  // The third wrong code comes from yet another address and still triggers the lock-out, so
  // failures count per ID; 600 is the configured first lock-out.
  Json third = register_as("ABCD-EFGH", "000002", "127.0.0.3");
  EXPECT_EQ(third["error"], "device_id_in_use");
  EXPECT_EQ(third["retryAfterMs"], 600);
  // The ID is locked, for its own code too: nothing is compared until the lock-out ends.
  Json locked = register_as("ABCD-EFGH", "123456", "127.0.0.4");
  EXPECT_EQ(locked["error"], "locked_out");
  EXPECT_EQ(locked["retryAfterMs"], 600);
  // Four refusals: three wrong codes plus the right code refused while locked.
  EXPECT_EQ(relay_->metrics().device_registrations_refused, 4u);

  // Advancing by exactly the lock-out ends it, and the owner's code is accepted again.
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(register_as("ABCD-EFGH", "123456", "127.0.0.4")["type"], "hello");
}

}  // namespace
}  // namespace orvi::test
