// Controller admission: codes, refusals, throttling with lock-out, session counts.

#include <mutex>
#include <vector>

#include "relay/admission_guard.h"
#include "relay/log.h"
#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

using relay::AdmissionGuard;
using std::chrono::milliseconds;

TEST(AdmissionGuardTest, LockOutStartsAfterTheFreeFailuresAndDoublesUpToTheMaximum) {
  relay::LockoutPolicy policy;
  policy.free_failures = 2;
  policy.initial_lockout = milliseconds(100);
  policy.max_lockout = milliseconds(400);
  policy.forget_after = milliseconds(10'000);
  AdmissionGuard guard(policy);
  const auto t0 = AdmissionGuard::Clock::now();

  const milliseconds expected[] = {milliseconds(0),   milliseconds(0),   milliseconds(100),
                                   milliseconds(200), milliseconds(400), milliseconds(400)};
  auto now = t0;
  for (auto want : expected) {
    EXPECT_EQ(guard.record_failure("dev:X", now), want);
    EXPECT_EQ(guard.locked_for("dev:X", now), want);
    now += milliseconds(1000);
  }
  EXPECT_EQ(guard.locked_for("dev:Y", now), milliseconds(0)) << "keys are independent";
}

TEST(AdmissionGuardTest, AKeyWithoutFailuresForLongStartsAfresh) {
  relay::LockoutPolicy policy;
  policy.free_failures = 1;
  policy.initial_lockout = milliseconds(50);
  policy.forget_after = milliseconds(1000);
  AdmissionGuard guard(policy);
  auto now = AdmissionGuard::Clock::now();
  guard.record_failure("k", now);
  EXPECT_GT(guard.record_failure("k", now + milliseconds(10)), milliseconds(0));
  now += milliseconds(2000);
  EXPECT_EQ(guard.record_failure("k", now), milliseconds(0));
  guard.prune(now + milliseconds(2000));
  EXPECT_EQ(guard.tracked(), 0u);
}

TEST(AdmissionGuardTest, ClientKeysGroupAddressesTheWayOneClientHoldsThem) {
  EXPECT_EQ(relay::client_key("203.0.113.7"), "ip:203.0.113.7");
  EXPECT_EQ(relay::client_key("::ffff:203.0.113.7"), "ip:203.0.113.7");
  EXPECT_EQ(relay::client_key("2001:db8:1:2:aaaa::1"), relay::client_key("2001:db8:1:2:bbbb::9"));
  EXPECT_NE(relay::client_key("2001:db8:1:2::1"), relay::client_key("2001:db8:1:3::1"));
}

class Admission : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    c.lockout.free_failures = 3;
    c.lockout.initial_lockout = milliseconds(600);
    c.lockout.max_lockout = milliseconds(5000);
    c.max_controllers_per_device = 2;
  }

  // The refusal a controller gets for `hello`, after which the relay must close.
  Json refusal(const std::string& hello, const std::string& source = {}) {
    auto client = RelayClient::connect(ws_url("/controller"), {}, source);
    client->send_text(hello);
    auto reply = client->next_json();
    EXPECT_TRUE(reply);
    EXPECT_TRUE(client->wait_closed());
    if (auto info = client->close_info()) {
      EXPECT_EQ(info->code, 1008);
    }
    return reply.value_or(Json());
  }
  static std::string hello(const std::string& id, const std::string& code) {
    return Json{{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}}.dump();
  }
};

TEST_F(Admission, RefusalsSayWhy) {
  auto d = device();
  struct Case {
    const char* name;
    std::string hello;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong code", hello("ABCD-EFGH", "000000"), "wrong_code"},
      {"device offline", hello("ZZZZ-ZZZZ", "123456"), "device_offline"},
      {"not json", "let me in", "bad_request"},
      {"wrong type", Json{{"type", "input"}}.dump(), "bad_request"},
      {"no code", Json{{"type", "hello-controller"}, {"deviceId", "ABCD-EFGH"}}.dump(),
       "bad_request"},
      {"bad device id", hello("ABCD-EFG", "123456"), "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = refusal(c.hello);
    EXPECT_EQ(reply["type"], "refused");
    EXPECT_EQ(reply["reason"], c.reason);
    EXPECT_TRUE(reply["message"].is_string());
  }
  EXPECT_EQ(d->pending(), 0u) << "the device hears nothing of refused controllers";
}

TEST_F(Admission, RightCodeAdmitsWithASessionOfTheRelaysMaking) {
  auto d = device();
  auto c = controller_hello("abcdefgh", "123456");  // as a person might type it
  auto admitted = c->wait_for("admitted");
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)["deviceId"], "ABCD-EFGH");
  const std::string session = (*admitted)["sessionId"];
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ((*admitted)["uploadToken"].get<std::string>().size(), 64u);
  EXPECT_EQ((*admitted)["maxFileBytes"], 104857600);
  EXPECT_TRUE((*admitted)["iceServers"].is_array());
  // The device as it last described itself, without its code.
  EXPECT_EQ((*admitted)["device"]["name"], "ORVI Desktop test");
  EXPECT_FALSE((*admitted)["device"].contains("verificationCode"));

  auto request = d->next_json();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request,
            (Json{{"type", "control-request"}, {"sessionId", session}, {"controllerCount", 1}}));

  // A second controller gets a different session.
  Admitted other = controller(*d);
  EXPECT_NE(other.session_id(), session);
}

TEST_F(Admission, ControllerCountsFollowArrivalsAndDepartures) {
  auto d = device();
  auto a = controller_hello("ABCD-EFGH", "123456");
  auto admitted_a = a->wait_for("admitted");
  auto req_a = d->next_json();
  auto b = controller_hello("ABCD-EFGH", "123456");
  auto admitted_b = b->wait_for("admitted");
  auto req_b = d->next_json();
  ASSERT_TRUE(admitted_a && admitted_b && req_a && req_b);
  EXPECT_EQ((*req_a)["controllerCount"], 1);
  EXPECT_EQ((*req_b)["controllerCount"], 2);
  EXPECT_EQ(relay_->metrics().controllers_connected, 2);

  // The limit of this relay is two.
  EXPECT_EQ(refusal(hello("ABCD-EFGH", "123456"))["reason"], "too_many_controllers");

  a->close();
  auto stop_a = d->next_json();
  ASSERT_TRUE(stop_a);
  EXPECT_EQ(*stop_a, (Json{{"type", "stop-control"},
                           {"sessionId", (*admitted_a)["sessionId"]},
                           {"controllerCount", 1}}));
  b->close();
  auto stop_b = d->next_json();
  ASSERT_TRUE(stop_b);
  EXPECT_EQ(*stop_b, (Json{{"type", "stop-control"},
                           {"sessionId", (*admitted_b)["sessionId"]},
                           {"controllerCount", 0}}));
  EXPECT_TRUE(eventually([&] { return relay_->metrics().controllers_connected == 0; }));
}

TEST_F(Admission, RepeatedWrongCodesLockTheDeviceOutEvenForTheRightCode) {
  auto d = device();
  for (int i = 0; i < 3; ++i) {
    Json r = refusal(hello("ABCD-EFGH", "00000" + std::to_string(i)));
    EXPECT_EQ(r["reason"], "wrong_code");
    EXPECT_FALSE(r.contains("retryAfterMs")) << "failure " << i + 1 << " is still free";
  }
  Json fourth = refusal(hello("ABCD-EFGH", "000009"));
  EXPECT_EQ(fourth["reason"], "wrong_code");
  EXPECT_EQ(fourth["retryAfterMs"], 600);

  // Locked: the right code does not help, and no code is compared.
  Json locked = refusal(hello("ABCD-EFGH", "123456"));
  EXPECT_EQ(locked["reason"], "locked_out");
  EXPECT_GT(locked["retryAfterMs"].get<int>(), 0);
  EXPECT_LE(locked["retryAfterMs"].get<int>(), 600);

  // Guessing from another address does not help either: the device itself is locked.
  Json elsewhere = refusal(hello("ABCD-EFGH", "123456"), "127.0.0.2");
  EXPECT_EQ(elsewhere["reason"], "locked_out");
  // The guessing address is locked for other devices too.
  auto other = device("WXYZ-1234", "111111");
  EXPECT_EQ(refusal(hello("WXYZ-1234", "111111"))["reason"], "locked_out");
  // While a fresh address reaches that other device.
  auto fresh = controller_hello("WXYZ-1234", "111111", "127.0.0.3");
  EXPECT_TRUE(fresh->wait_for("admitted"));

  // When the lock-out ends the right code is let in again (tries meanwhile stay locked out
  // and count no failure); the next wrong code locks for twice as long.
  const auto lock_ends =
      std::chrono::steady_clock::now() + milliseconds(locked["retryAfterMs"].get<int>());
  std::unique_ptr<RelayClient> back;
  ASSERT_TRUE(eventually([&] {
    back = controller_hello("ABCD-EFGH", "123456", "127.0.0.2");
    auto reply = back->next_json();
    return reply && (*reply)["type"] == "admitted";
  }));
  EXPECT_GE(std::chrono::steady_clock::now(), lock_ends - milliseconds(200));
  EXPECT_EQ(refusal(hello("ABCD-EFGH", "000010"), "127.0.0.4")["retryAfterMs"], 1200);

  EXPECT_EQ(relay_->metrics().admission_wrong_code, 5u);
  EXPECT_GE(relay_->metrics().admission_locked_out, 3u);
}

TEST_F(Admission, LogsNeverCarryCodesOrTokens) {
  std::mutex mutex;
  std::vector<std::string> lines;
  relay::set_log_level("debug");
  relay::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto d = device("ABCD-EFGH", "482913");
  refusal(hello("ABCD-EFGH", "771234"));
  Admitted c = controller(*d, "ABCD-EFGH", "482913");
  c.client->close();
  relay::set_log_level("warn");

  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("482913"), std::string::npos) << line;
    EXPECT_EQ(line.find("771234"), std::string::npos) << line;
    EXPECT_EQ(line.find(c.upload_token()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvi::test
