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

TEST(AdmissionGuardTest, APatientAttackerIsRememberedPastTheLongestLockOut) {
  const relay::LockoutPolicy policy;  // the relay's own settings
  auto t = AdmissionGuard::Clock::now();
  AdmissionGuard guard(policy, [&] { return t; });

  // Guess whenever allowed until the lock-out is the longest.
  milliseconds lockout{0};
  while (lockout < policy.max_lockout) {
    t += lockout;
    lockout = guard.record_failure("dev:X", t);
  }
  // Sitting the longest lock-out out buys one guess, never a fresh set of free ones.
  t += lockout;
  EXPECT_EQ(guard.locked_for("dev:X", t), milliseconds(0));
  EXPECT_EQ(guard.record_failure("dev:X", t), policy.max_lockout);

  // Only a quiet spell of forget_after after the lock-out ends wipes the slate.
  const auto lock_ends = t + policy.max_lockout;
  guard.prune(lock_ends + policy.forget_after - milliseconds(1));
  EXPECT_EQ(guard.tracked(), 1u);
  guard.prune(lock_ends + policy.forget_after);
  EXPECT_EQ(guard.tracked(), 0u);
}

TEST(AdmissionGuardTest, WrongCodesOverTheRelayWideBudgetLockForTheLongestAtOnce) {
  relay::LockoutPolicy policy;
  policy.wrong_codes_per_minute = 3;
  auto t = AdmissionGuard::Clock::now();
  AdmissionGuard guard(policy, [&] { return t; });
  int next = 0;
  // A wrong code against a device of its own, from an address of its own.
  auto wrong = [&] {
    ++next;
    return guard.record_wrong_code("ip:" + std::to_string(next), "dev:" + std::to_string(next), t);
  };

  for (int i = 0; i < 3; ++i) {
    auto w = wrong();
    EXPECT_EQ(w.lockout, milliseconds(0)) << "within the budget, failures are still free";
    EXPECT_FALSE(w.over_budget);
  }
  auto over = wrong();
  EXPECT_TRUE(over.over_budget);
  EXPECT_TRUE(over.budget_ran_out);
  EXPECT_EQ(over.lockout, policy.max_lockout);
  EXPECT_EQ(guard.locked_for("ip:4", t), policy.max_lockout);
  EXPECT_EQ(guard.locked_for("dev:4", t), policy.max_lockout);
  EXPECT_EQ(guard.locked_for("dev:1", t), milliseconds(0))
      << "keys without a wrong code over the budget stay open: right codes still get in";
  EXPECT_FALSE(wrong().budget_ran_out) << "one warning per spell";

  // Twenty seconds earn one wrong code back; the spell goes on until the budget is full.
  t += std::chrono::seconds(20);
  EXPECT_FALSE(wrong().over_budget);
  auto again = wrong();
  EXPECT_TRUE(again.over_budget);
  EXPECT_FALSE(again.budget_ran_out);

  // A key locked over the budget stays at the longest lock-out until it is forgotten.
  t += policy.max_lockout;
  EXPECT_EQ(guard.record_wrong_code("ip:4", "dev:4", t).lockout, policy.max_lockout);

  // A quiet minute ends the spell: the next one warns again.
  t += std::chrono::minutes(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(wrong().over_budget);
  EXPECT_TRUE(wrong().budget_ran_out);
}

TEST(AdmissionGuardTest, AnAddressScanNeitherGrowsMemoryNorPushesDeviceKeysOut) {
  relay::LockoutPolicy policy;
  policy.free_failures = 1;
  policy.max_tracked_keys = 4;
  policy.wrong_codes_per_minute = 0;
  auto t = AdmissionGuard::Clock::now();
  AdmissionGuard guard(policy, [&] { return t; });
  guard.record_failure("dev:X", t);
  ASSERT_GT(guard.record_failure("dev:X", t), milliseconds(0));

  // Many addresses, each locked a little later than the device.
  for (int i = 0; i < 1000; ++i) {
    t += milliseconds(1);
    const std::string address =
        "ip:10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    guard.record_failure(address, t);
    guard.record_failure(address, t);
  }
  EXPECT_LE(guard.tracked(), 2 * policy.max_tracked_keys);
  EXPECT_GT(guard.locked_for("dev:X", t), milliseconds(0));
  // A full book keeps the newest lock-outs: the last address scanned is still locked.
  EXPECT_GT(guard.locked_for("ip:10.0.3.231", t), milliseconds(0));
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

// Throttling on the relay's own clock, stepped by the tests.
class Throttling : public Admission {
 protected:
  void configure(relay::RelayConfig& c) override {
    Admission::configure(c);
    c.lockout.wrong_codes_per_minute = 2;
    clock_ = clock.source();
  }
  SteppedClock clock;
};

TEST_F(Throttling, AskingForIdsThatAreNotAroundIsThrottledPerAddress) {
  auto d = device();
  for (int i = 0; i < 3; ++i) {
    Json r = refusal(hello("ZZZZ-000" + std::to_string(i), "123456"));
    EXPECT_EQ(r["reason"], "device_offline");
    EXPECT_FALSE(r.contains("retryAfterMs")) << "probe " << i + 1 << " is still free";
  }
  Json fourth = refusal(hello("ZZZZ-0009", "123456"));
  EXPECT_EQ(fourth["reason"], "device_offline");
  EXPECT_EQ(fourth["retryAfterMs"], 600);
  // The probing address is locked for every device, the device itself for no one else.
  EXPECT_EQ(refusal(hello("ABCD-EFGH", "123456"))["reason"], "locked_out");
  EXPECT_TRUE(controller_hello("ABCD-EFGH", "123456", "127.0.0.2")->wait_for("admitted"));
  EXPECT_EQ(relay_->metrics().admission_wrong_code, 0u);
}

TEST_F(Throttling, WrongCodesOverTheRelayWideBudgetLockAtOnceWhileRightCodesGetIn) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  relay::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.find("wrong-code-budget-spent") != std::string_view::npos) warnings.emplace_back(line);
  });
  std::vector<std::unique_ptr<RelayClient>> devices;
  for (int i = 1; i <= 4; ++i) devices.push_back(device("AAAA-000" + std::to_string(i), "123456"));

  // Two wrong codes a minute, anywhere on the relay, are within this relay's budget.
  for (int i = 1; i <= 2; ++i) {
    Json r = refusal(hello("AAAA-000" + std::to_string(i), "000000"),
                     "127.0.0." + std::to_string(10 + i));
    EXPECT_EQ(r["reason"], "wrong_code");
    EXPECT_FALSE(r.contains("retryAfterMs"));
  }
  // The third, on a fresh device from a fresh address, locks both for the longest at once.
  Json over = refusal(hello("AAAA-0003", "000000"), "127.0.0.13");
  EXPECT_EQ(over["reason"], "wrong_code");
  EXPECT_EQ(over["retryAfterMs"], 5000);
  EXPECT_EQ(refusal(hello("AAAA-0003", "123456"), "127.0.0.14")["reason"], "locked_out");
  // The spent budget refuses no right code.
  EXPECT_TRUE(controller_hello("AAAA-0004", "123456", "127.0.0.15")->wait_for("admitted"));
  EXPECT_TRUE(controller_hello("AAAA-0001", "123456", "127.0.0.16")->wait_for("admitted"));

  EXPECT_EQ(relay_->metrics().wrong_code_budget_spent, 1u);
  EXPECT_EQ(relay_->metrics().wrong_codes_over_budget, 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" warn relay.admission wrong-code-budget-spent perMinute=2"),
              std::string::npos)
        << warnings[0];
  }
  auto metrics = http_request("GET", http_url("/metrics")).body;
  EXPECT_NE(metrics.find("orvi_relay_wrong_code_budget_spent_total 1"), std::string::npos);

  // A quiet minute refills it: wrong codes are free again.
  clock.advance(std::chrono::minutes(1));
  Json later = refusal(hello("AAAA-0002", "000000"), "127.0.0.17");
  EXPECT_EQ(later["reason"], "wrong_code");
  EXPECT_FALSE(later.contains("retryAfterMs"));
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
