// Relay restart soak, run by hand:
//
//   build/bench/soak/orvi-soak-relay-restart [--rounds 100]
//
// The real agent (`--nogui`, on a private Xvfb) and a scripted controller stay connected to a
// real relay that is killed with SIGKILL and started again on the same port, round after
// round. Every round the agent must come back online within its back-off and the controller
// must be admitted again and receive a frame. What the agent holds (descriptors, threads,
// resident memory) after the last round must equal the first round's.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "bench/soak/soak_common.h"
#include "tests/relay/relay_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

using namespace orvi;
using namespace orvi::soak;

namespace {

// The agent's first back-off step (AgentTimings::reconnect_min_s).
constexpr double RECONNECT_MIN_S = 1.5;

struct Relay {
  std::unique_ptr<test::ChildProcess> process;
  double start_s = 0;  // from spawning to its "listening" line
};

Relay start_relay(unsigned short port) {
  Relay r;
  const auto t0 = Clock::now();
  r.process = std::make_unique<test::ChildProcess>(
      ORVI_RELAY_BINARY, std::vector<std::string>{"--listen", "127.0.0.1", "--port",
                                                  std::to_string(port), "--log-level", "warn"});
  if (!r.process->wait_for_line("listening on", 10s)) {
    throw std::runtime_error("the relay did not start on port " + std::to_string(port));
  }
  r.start_s = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

bool is_frame(const test::WsMessage& m) {
  return m.binary || m.data.find("\"type\":\"frame\"") != std::string::npos;
}

// A controller admitted to the device that has received its first frame; empty on failure,
// with the reason in `why`.
std::unique_ptr<test::RelayClient> controller(unsigned short port, const std::string& id,
                                              const std::string& code, std::string& why) {
  try {
    auto c = test::RelayClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/controller");
    c->send_json({{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}});
    auto answer = c->next_json(10s);
    if (!answer || (*answer)["type"] != "admitted") {
      why = answer ? answer->dump() : "no answer to the hello";
      return nullptr;
    }
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      auto m =
          c->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!m) break;
      if (is_frame(*m)) return c;
    }
    why = "no frame within 15 s";
  } catch (const std::exception& e) {
    why = e.what();
  }
  return nullptr;
}

std::string after(const std::string& line, const std::string& label) {
  const auto at = line.find(label);
  return at == std::string::npos ? "" : line.substr(at + label.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  raise_fd_limit();
  const auto t_run = Clock::now();
  test::Xvfb xvfb("1280x800x24");
  test::TempDir home;
  const unsigned short port = free_port();
  Relay relay = start_relay(port);

  test::ChildProcess agent(ORVI_AGENT_BINARY,
                           {"--nogui", "--server", "http://127.0.0.1:" + std::to_string(port)},
                           {{"HOME", home.path().string()}, {"DISPLAY", xvfb.display()}});
  LineTail lines(agent);
  const auto id_line = lines.wait_for("设备 ID: ", 15s);
  const auto code_line = lines.wait_for("验证码: ", 5s);
  if (!id_line || !code_line || !lines.wait_for("device online", 20s)) {
    std::fprintf(stderr, "the agent did not come online\n");
    return 1;
  }
  const std::string id = after(*id_line, "设备 ID: "), code = after(*code_line, "验证码: ");
  std::string why;
  auto viewer = controller(port, id, code, why);
  if (!viewer) {
    std::fprintf(stderr, "the first controller was not admitted: %s\n", why.c_str());
    return 1;
  }

  std::printf("orvi-agent-helper and a controller through %d relay restarts (SIGKILL)\n", rounds);
  std::vector<double> online_s, admitted_s, start_s;
  ProcSample first{}, last{};
  int failures = 0, late = 0;
  for (int round = 1; round <= rounds; ++round) {
    lines.clear();
    const auto t_kill = Clock::now();
    relay.process->signal(SIGKILL);
    relay.process->wait(10s);
    relay = start_relay(port);
    start_s.push_back(relay.start_s);
    if (!lines.wait_for("device online", 70s)) {
      std::printf("round %d: the agent did not come back online within 70 s\n", round);
      ++failures;
      continue;
    }
    const double online = std::chrono::duration<double>(Clock::now() - t_kill).count();
    online_s.push_back(online);
    // The agent's first retry comes one back-off step after the drop; when the relay was not
    // listening yet, the next step (twice as long) follows.
    const double allowed =
        relay.start_s < RECONNECT_MIN_S ? RECONNECT_MIN_S + 1.0 : 3 * RECONNECT_MIN_S + 1.0;
    if (online > allowed) {
      std::printf("round %d: online after %.2f s (relay start %.2f s), more than %.1f s\n", round,
                  online, relay.start_s, allowed);
      ++late;
    }
    viewer = controller(port, id, code, why);
    if (!viewer) {
      std::printf("round %d: the controller did not get back in: %s\n", round, why.c_str());
      ++failures;
      continue;
    }
    admitted_s.push_back(std::chrono::duration<double>(Clock::now() - t_kill).count());
    last = sample_process(agent.pid());
    if (round == 1) first = last;
    if (round == 1 || round % 10 == 0) {
      std::printf("round %3d: agent %s\n", round, describe(last).c_str());
      std::fflush(stdout);
    }
  }
  viewer.reset();

  auto p = [](std::vector<double> v, double q) { return percentile(v, q); };
  std::printf("\nrounds %d, run %.0f s\n", rounds,
              std::chrono::duration<double>(Clock::now() - t_run).count());
  std::printf("relay start        p50 %.2f s, max %.2f s\n", p(start_s, 0.5), p(start_s, 1.0));
  std::printf("kill -> agent online     p50 %.2f s, max %.2f s (first back-off %.1f s)\n",
              p(online_s, 0.5), p(online_s, 1.0), RECONNECT_MIN_S);
  std::printf("kill -> controller frame p50 %.2f s, max %.2f s\n", p(admitted_s, 0.5),
              p(admitted_s, 1.0));
  std::printf("agent after round 1: %s\n", describe(first).c_str());
  std::printf("agent after round %d: %s\n", rounds, describe(last).c_str());
  const bool same_fds = first.fds == last.fds, same_threads = first.threads == last.threads;
  const long rss_delta = last.rss_kib - first.rss_kib;
  std::printf("%s every round back online and admitted (%d failed, %d late)\n",
              failures == 0 && late == 0 ? "PASS" : "MISS", failures, late);
  std::printf("%s descriptors %ld -> %ld, threads %ld -> %ld\n",
              same_fds && same_threads ? "PASS" : "MISS", first.fds, last.fds, first.threads,
              last.threads);
  // Allocator arenas and caches settle in the first rounds; a leak grows with every round.
  std::printf("%s RSS %+ld KiB over %d rounds (%.1f KiB a round)\n",
              rss_delta <= 1024 ? "PASS" : "MISS", rss_delta, rounds,
              rounds > 1 ? static_cast<double>(rss_delta) / (rounds - 1) : 0.0);
  return failures == 0 ? 0 : 1;
}
