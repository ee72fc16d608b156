// Three real relay instances sharing Redis behind a real HAProxy: devices and controllers meet
// across instances with every rule of a single relay, guessing spread over instances counts
// once, and the cluster lives through a dead instance and a Redis restart.

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>

#include "relay/binary_frame.h"
#include "tests/relay/cluster_fixture.h"
#include "tests/relay/real_agent.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/xvfb.h"

namespace orvi::test {
namespace {

Json json_frame(std::uint64_t id) {
  std::string image(3000, 'A');
  const std::string digits = std::to_string(id);
  image.replace(0, digits.size(), digits);  // every frame a picture of its own
  return {{"type", "frame"}, {"frameId", id}, {"image", image},
          {"width", 1280},   {"height", 720}, {"timestamp", 1700000000000 + id}};
}

struct Refusal {
  std::string reason;
  bool retry_after = false;
  bool operator==(const Refusal&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  return out << r.reason << (r.retry_after ? "+retryAfter" : "");
}

Refusal answer_of(RelayClient& controller) {
  auto m = controller.next_json(10s);
  if (!m) return {"(nothing)"};
  if ((*m)["type"] == "admitted") return {"admitted"};
  return {m->value("reason", "?"), m->contains("retryAfterMs")};
}

class RelayCluster : public ClusterFixture {
 protected:
  // The relay that has `device_id` online, by its metrics.
  RelayInstance* holder_of_one_device() {
    for (auto& r : relays_) {
      if (r->alive() && r->metric("orvi_relay_devices_online") == 1) return r.get();
    }
    return nullptr;
  }

  // Starts the real agent against the balancer; reads its identity off its first lines.
  void start_agent(const std::string& display) {
    ASSERT_NO_FATAL_FAILURE(
        start_real_agent(agent_, ORVI_AGENT_BINARY, balancer_->http_url(""), dir_.path(), display));
  }

  RealAgent agent_;
};

TEST_F(RelayCluster, ControllerAtAnotherInstanceIsAdmittedPacedAndAnswered) {
  ASSERT_NO_FATAL_FAILURE(start_cluster());
  auto device = device_at(*relays_[0], "ABCD-EFGH", "123456");
  auto c = controller_at(relays_[1]->ws_url("/controller"), "abcdefgh", "123456", {}, true);
  auto admitted = c->wait_for("admitted");
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)["device"]["id"], "ABCD-EFGH");
  EXPECT_FALSE((*admitted)["device"].contains("verificationCode"));
  EXPECT_EQ((*admitted)["extensions"], Json::array({"binary-frames"}));
  const std::string session = (*admitted)["sessionId"];
  auto request = device->wait_for("control-request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["sessionId"], session);
  EXPECT_EQ(relays_[1]->metric("orvi_relay_controllers_hopped"), 1);
  EXPECT_EQ(relays_[0]->metric("orvi_relay_controllers"), 1);

  // Four frames at once, then a status as a marker: at most two frames come before it, in
  // order, as binary frames (the extension is granted where the device is).
  for (std::uint64_t id = 1; id <= 4; ++id) device->send_json(json_frame(id));
  device->send_json(device_hello("ABCD-EFGH", "123456", "status"));
  std::vector<std::uint64_t> frames;
  for (auto m = c->next(5s); m; m = c->next(5s)) {
    if (!m->binary) {
      if (Json::parse(m->data)["type"] == "status") break;
      continue;
    }
    auto id = relay::binary_frame_number(m->data);
    ASSERT_TRUE(id);
    frames.push_back(*id);
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), 1u);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  c->send_json({{"type", "frame-ack"}, {"frameId", frames.back()}});
  auto ack = device->wait_for("frame-ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["frameId"], frames.back());
  device->send_json(json_frame(5));
  auto next = c->next(5s);
  ASSERT_TRUE(next && next->binary);
  EXPECT_EQ(relay::binary_frame_number(next->data), 5u);

  // Input reaches the device under the relay's session ID, whatever the controller wrote,
  // and its result comes back.
  c->send_json({{"type", "input"},
                {"action", "tap"},
                {"x", 10},
                {"y", 20},
                {"inputId", "in-1"},
                {"sessionId", "forged"}});
  auto input = device->wait_for("input");
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)["sessionId"], session);
  EXPECT_EQ((*input)["inputId"], "in-1");
  device->send_json({{"type", "input-result"},
                     {"sessionId", session},
                     {"inputId", "in-1"},
                     {"action", "tap"},
                     {"ok", true}});
  auto result = c->wait_for("input-result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["inputId"], "in-1");
  EXPECT_EQ((*result)["ok"], true);

  c->close();
  auto stop = device->wait_for("stop-control");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["controllerCount"], 0);
  EXPECT_TRUE(eventually([&] { return relays_[1]->metric("orvi_relay_controllers_hopped") == 0; }));
}

TEST_F(RelayCluster, ReplacementRuleHoldsAcrossInstances) {
  ASSERT_NO_FATAL_FAILURE(start_cluster());
  auto first = device_at(*relays_[0], "ABCD-EFGH", "123456");

  auto other_code = RelayClient::connect(relays_[1]->ws_url("/ws"));
  other_code->send_json(device_hello("ABCD-EFGH", "654321"));
  auto refused = other_code->wait_for("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "device_id_in_use");
  ASSERT_TRUE(other_code->wait_closed());
  EXPECT_EQ(other_code->close_info()->code, 1008);

  auto second = device_at(*relays_[2], "ABCD-EFGH", "123456");
  EXPECT_TRUE(first->wait_for("server-replaced"));
  EXPECT_TRUE(first->wait_closed());
  // The controller finds the device where it is now.
  auto c = controller_at(relays_[0]->ws_url("/controller"), "ABCD-EFGH", "123456");
  EXPECT_TRUE(c->wait_for("admitted"));
  EXPECT_TRUE(second->wait_for("control-request"));
}

TEST_F(RelayCluster, WrongCodesSpreadOverInstancesLockOutAfterTheSameCountAsOnOne) {
  ASSERT_NO_FATAL_FAILURE(start_cluster());
  auto device = device_at(*relays_[0], "ABCD-EFGH", "123456");
  // Eight wrong codes from eight addresses, one instance after another, then the right code.
  auto run = [](const std::function<std::string(int)>& url_of) {
    std::vector<Refusal> answers;
    for (int i = 0; i <= 8; ++i) {
      const std::string address = "127.0.0." + std::to_string(10 + i);
      auto c = RelayClient::connect(url_of(i), {}, address);
      c->send_json({{"type", "hello-controller"},
                    {"deviceId", "ABCD-EFGH"},
                    {"verificationCode", i < 8 ? "000000" : "123456"}});
      answers.push_back(answer_of(*c));
    }
    return answers;
  };
  const auto spread = run([&](int i) { return relays_[i % 3]->ws_url("/controller"); });

  TempDir single_dir;
  std::filesystem::create_directories(single_dir / "web");
  relay::RelayServer single(test_config(single_dir / "web"));
  single.start();
  auto single_device = RelayClient::connect("ws" + single.local_url().substr(4) + "/ws");
  single_device->send_json(device_hello("ABCD-EFGH", "123456"));
  ASSERT_TRUE(single_device->wait_for("hello"));
  const auto alone = run([&](int) { return "ws" + single.local_url().substr(4) + "/controller"; });

  EXPECT_EQ(spread, alone);
  const std::vector<Refusal> expected{
      {"wrong_code"},       {"wrong_code"},       {"wrong_code"},
      {"wrong_code"},       {"wrong_code"},       {"wrong_code", true},
      {"locked_out", true}, {"locked_out", true}, {"locked_out", true}};
  EXPECT_EQ(spread, expected);
}

TEST_F(RelayCluster, HopEndpointTakesOnlyInstancesOfTheCluster) {
  ASSERT_NO_FATAL_FAILURE(start_cluster(1));
  auto attempt = [&](unsigned short port, const std::string& credential) {
    std::string request =
        "GET /cluster/controller HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    if (!credential.empty()) request += "X-Orvi-Cluster-Hop: " + credential + "\r\n";
    const std::string answer = raw_exchange("127.0.0.1", port, request + "\r\n");
    return answer.substr(0, answer.find("\r\n"));
  };
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  for (const std::string& credential :
       {std::string(), "r9 " + now + " 10.0.0.1 " + std::string(64, 'a'), std::string("garbage")}) {
    EXPECT_EQ(attempt(relays_[0]->port(), credential), "HTTP/1.1 403 Forbidden") << credential;
  }
  // The balancer does not pass hops on at all.
  const std::string answer =
      raw_exchange("127.0.0.1", balancer_port_,
                   "GET /cluster/controller HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
}

TEST_F(RelayCluster, PushedFileCrossesInstancesToTheRealAgent) {
  ASSERT_NO_FATAL_FAILURE(start_cluster());
  Xvfb display;
  ASSERT_NO_FATAL_FAILURE(start_agent(display.display()));
  RelayInstance* holder = nullptr;
  ASSERT_TRUE(eventually([&] { return (holder = holder_of_one_device()) != nullptr; }));
  std::vector<RelayInstance*> others;
  for (auto& r : relays_) {
    if (r.get() != holder) others.push_back(r.get());
  }
  // The controller sits at one other instance, the upload goes to the third.
  auto c = controller_at(others[0]->ws_url("/controller"), agent_.id, agent_.code);
  auto admitted = c->wait_for("admitted");
  ASSERT_TRUE(admitted);
  const std::string token = (*admitted)["uploadToken"];
  EXPECT_EQ(token.rfind(holder->id() + ".", 0), 0u) << token;

  std::mt19937 gen(7);
  std::string data(3 << 20, '\0');
  for (auto& ch : data) ch = static_cast<char>(gen() & 0xff);
  auto res = http_request("POST", others[1]->http_url("/upload?name=%E6%8A%A5%E5%91%8A.bin"),
                          {{"Authorization", "Bearer " + token}}, data);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json answer = Json::parse(res.body);
  EXPECT_EQ(answer["sha256"], sha256_hex(data));

  auto saved = c->wait_for("file-transfer-status", 30s);
  while (saved && (*saved)["status"] == "downloading")
    saved = c->wait_for("file-transfer-status", 30s);
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["status"], "saved") << saved->dump();
  EXPECT_EQ((*saved)["transferId"], answer["transferId"]);
  std::ifstream in(dir_ / "Downloads" / "ORVI-Farsee" / "报告.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256_hex(got), sha256_hex(data));
  EXPECT_EQ(holder->metric("orvi_relay_files_downloaded_total"), 1);

  // A token for no live instance, and a stranger's upload, are refused as unknown.
  EXPECT_EQ(http_request("GET", others[1]->http_url("/files/zz." + std::string(64, 'a'))).status,
            404);
  EXPECT_EQ(http_request("POST", others[1]->http_url("/upload?name=x"),
                         {{"Authorization", "Bearer " + holder->id() + ".nope"}}, "x")
                .status,
            401);
}

TEST_F(RelayCluster, DeviceAndControllerComeBackAfterTheirInstanceDies) {
  ASSERT_NO_FATAL_FAILURE(start_cluster());
  Xvfb display;
  ASSERT_NO_FATAL_FAILURE(start_agent(display.display()));
  auto c = controller_at(balancer_->ws_url("/controller"), agent_.id, agent_.code);
  ASSERT_TRUE(c->wait_for("admitted"));
  ASSERT_TRUE(c->wait_for("status", 10s));
  RelayInstance* holder = nullptr;
  ASSERT_TRUE(eventually([&] { return (holder = holder_of_one_device()) != nullptr; }));

  holder->kill();
  // The controller hears of it: device-offline when it came through another instance, its
  // connection's end when it sat at the dead one.
  ASSERT_TRUE(c->wait_closed(10s));
  // The agent's back-off brings it back through the balancer to a live instance.
  ASSERT_TRUE(agent_.process->wait_for_line("device online id=" + agent_.id, 40s));
  // The controller comes back in as the page does: again and again until admitted.
  std::unique_ptr<RelayClient> back;
  ASSERT_TRUE(eventually(
      [&] {
        back = controller_at(balancer_->ws_url("/controller"), agent_.id, agent_.code);
        return answer_of(*back) == Refusal{"admitted"};
      },
      30s));
  EXPECT_TRUE(back->wait_for("status", 10s));
}

TEST_F(RelayCluster, LeasesOfADeadInstanceRunOutWithinOneLease) {
  ASSERT_NO_FATAL_FAILURE(start_cluster(2, {"--device-lease", "2"}));
  auto device = device_at(*relays_[0], "ABCD-EFGH", "123456");
  auto redis = redis_->connect();
  // Whether the device's lease runs, in Redis' own time.
  auto leased = [&] {
    return redis
               ->command({"EVAL",
                          "local t = redis.call('TIME') "
                          "local u = tonumber(redis.call('HGET', KEYS[1], 'until') or '0') "
                          "return u > tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) "
                          "and 1 or 0",
                          "1", "orvi:dev:ABCD-EFGH"})
               .integer == 1;
  };
  ASSERT_TRUE(leased());
  // Without heartbeats it runs out; the next heartbeat renews it.
  device->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
  ASSERT_TRUE(eventually([&] { return !leased(); }, 4s)) << "a lease without heartbeats ran on";
  device->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
  ASSERT_TRUE(eventually(leased));

  const auto killed = std::chrono::steady_clock::now();
  relays_[0]->kill();
  // Nothing deregisters a killed instance's devices: their leases just run out.
  ASSERT_TRUE(eventually([&] { return !leased(); }, 4s));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 2500ms) << "more than one lease";
  // The ID stays bound to its code meanwhile: another code is refused, the same one is back.
  auto other = RelayClient::connect(relays_[1]->ws_url("/ws"));
  other->send_json(device_hello("ABCD-EFGH", "654321"));
  EXPECT_EQ(other->wait_for("error").value_or(Json())["error"], "device_id_in_use");
  auto back = device_at(*relays_[1], "ABCD-EFGH", "123456");
  EXPECT_TRUE(leased());
}

TEST_F(RelayCluster, RedisOutageRefusesNewcomersKeepsSessionsAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(start_cluster());
  auto device = device_at(*relays_[0], "ABCD-EFGH", "123456");
  auto c = controller_at(relays_[1]->ws_url("/controller"), "ABCD-EFGH", "123456");
  ASSERT_TRUE(c->wait_for("admitted"));
  ASSERT_TRUE(device->wait_for("control-request"));

  redis_->stop();
  for (auto& r : relays_) {
    EXPECT_TRUE(eventually([&] {
      return http_request("GET", r->http_url("/healthz")).status == 503;
    })) << r->id();
  }
  EXPECT_EQ(relays_[0]->metric("orvi_relay_redis_up"), 0);
  auto newcomer = controller_at(relays_[2]->ws_url("/controller"), "ABCD-EFGH", "123456");
  EXPECT_EQ(answer_of(*newcomer), (Refusal{"service_unavailable", true}));
  auto new_device = RelayClient::connect(relays_[1]->ws_url("/ws"));
  new_device->send_json(device_hello("WXYZ-1234", "111111"));
  auto error = new_device->wait_for("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["error"], "service_unavailable");
  ASSERT_TRUE(new_device->wait_closed());
  EXPECT_EQ(new_device->close_info()->code, 1013);

  // The running session goes on without Redis.
  device->send_json(json_frame(1));
  auto frame = c->wait_for("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["frameId"], 1);
  c->send_json({{"type", "input"}, {"action", "tap"}, {"x", 1}, {"y", 1}});
  EXPECT_TRUE(device->wait_for("input"));
  device->send_json(device_hello("ABCD-EFGH", "123456", "heartbeat"));
  EXPECT_TRUE(c->wait_for("heartbeat"));

  // Redis comes back empty: the instances register their devices again.
  ASSERT_NO_FATAL_FAILURE(redis_->start());
  for (auto& r : relays_) {
    EXPECT_TRUE(eventually([&] {
      return http_request("GET", r->http_url("/healthz")).status == 200;
    })) << r->id();
  }
  std::unique_ptr<RelayClient> late;
  EXPECT_TRUE(eventually([&] {
    late = controller_at(relays_[2]->ws_url("/controller"), "ABCD-EFGH", "123456");
    return answer_of(*late) == Refusal{"admitted"};
  }));
  EXPECT_TRUE(device->wait_for("control-request"));
}

}  // namespace
}  // namespace orvi::test
