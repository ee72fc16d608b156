// Login soak, run by hand:
//
//   build/bench/soak/orvi-soak-logins [--wrong 10000] [--right 1000] [--addresses 10000]
//                                     [--max-keys 100000]
//
// A relay in this process (its real server on loopback, its admission guard on a clock this
// program moves) takes `--wrong` controller logins with wrong codes, spread over `--addresses`
// loopback addresses (127.1.0.1 onwards, each connection bound to its address; every other one
// for a device ID that is not online, which counts against the address), and `--right`
// logins with the right code from 127.0.0.1 for another device. Then an hour of idle passes on
// the guard's clock, and then a day more, the time after which the guard forgets a key.
// Printed at each stage: the lock-out table's size against its bound (`--max-keys` per kind)
// and the process's memory, heap in use (mallinfo2) and resident.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/soak/soak_common.h"
#include "relay/log.h"
#include "relay/server.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/temp_dir.h"

using namespace orvi;
using namespace orvi::soak;

namespace {

struct Memory {
  long heap_kib = 0;
  long rss_kib = 0;
};

Memory memory() {
  const struct mallinfo2 mi = mallinfo2();
  return {static_cast<long>(mi.uordblks / 1024), sample_process(getpid()).rss_kib};
}

std::string loopback_address(int n) {
  // 127.1.0.1 onwards, skipping .0 and .255 in the last byte.
  const int host = n % 254 + 1, mid = (n / 254) % 256, high = 1 + n / (254 * 256);
  return "127." + std::to_string(high) + "." + std::to_string(mid) + "." + std::to_string(host);
}

// One controller login; the first answer's `type` and `reason`.
std::string login(const std::string& url, const std::string& id, const std::string& code,
                  const std::string& source) {
  auto c = test::RelayClient::connect(url, {}, source);
  c->send_json({{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", code}});
  auto answer = c->next_json(10s);
  if (!answer) return "no answer";
  std::string what = answer->value("type", "");
  if (answer->contains("reason")) what += " " + answer->value("reason", "");
  c->close();
  return what;
}

}  // namespace

int main(int argc, char** argv) {
  int wrong = 10'000, right = 1'000, addresses = 10'000;
  std::size_t max_keys = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--wrong") == 0) wrong = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--right") == 0) right = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--addresses") == 0) addresses = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--max-keys") == 0) max_keys = std::stoul(argv[i + 1]);
  }
  raise_fd_limit();
  const auto t_run = Clock::now();
  test::TempDir dir;
  std::filesystem::create_directories(dir / "web");
  std::ofstream(dir / "web" / "index.html") << "<!doctype html><title>soak</title>";
  relay::RelayConfig config = test::test_config(dir / "web");
  config.log_level = "error";  // one line per refusal would be most of the run
  config.lockout.max_tracked_keys = max_keys;
  test::SteppedClock clock;
  relay::RelayServer relay(config, clock.source());
  relay.start();
  const auto& guard = relay.admission_guard();
  const std::string base = "ws" + relay.local_url().substr(4);

  // The device under attack, and the one its users reach with the right code.
  auto attacked = test::RelayClient::connect(base + "/ws");
  attacked->send_json(test::device_hello("SOAK-AAAA", "111111"));
  auto used = test::RelayClient::connect(base + "/ws");
  used->send_json(test::device_hello("SOAK-BBBB", "222222"));
  if (!attacked->wait_for("hello") || !used->wait_for("hello")) {
    std::fprintf(stderr, "the devices were not registered\n");
    return 1;
  }
  // Control requests and stops for the right logins; nobody needs them.
  used->on_message([](test::WsMessage&&) {});
  attacked->on_message([](test::WsMessage&&) {});

  // One login of each kind first, so that one-time allocations count as idle.
  login(base + "/controller", "SOAK-BBBB", "222222", "127.0.0.1");
  malloc_trim(0);
  const Memory idle = memory();

  std::map<std::string, int> answers;
  const auto t_wrong = Clock::now();
  for (int i = 0; i < wrong; ++i) {
    // Every other one asks for a device that is not online: once the attacked device is locked
    // its refusals check nothing, while unknown IDs keep counting against each address.
    char offline[16];
    std::snprintf(offline, sizeof offline, "Z%03d-%04d", (i / 10000) % 1000, i % 10000);
    ++answers["wrong: " + login(base + "/controller", i % 2 ? offline : "SOAK-AAAA", "999999",
                                loopback_address(i % addresses))];
  }
  const double wrong_s = std::chrono::duration<double>(Clock::now() - t_wrong).count();
  const auto t_right = Clock::now();
  for (int i = 0; i < right; ++i) {
    ++answers["right: " + login(base + "/controller", "SOAK-BBBB", "222222", "127.0.0.1")];
  }
  const double right_s = std::chrono::duration<double>(Clock::now() - t_right).count();
  const std::size_t after_logins = guard.tracked();
  const Memory busy = memory();

  // The relay's housekeeping prunes on the guard's clock about once a second.
  auto settle = [&](Clock::duration idle_time) {
    clock.advance(idle_time);
    const std::size_t before = guard.tracked();
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && guard.tracked() == before) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1500ms);  // one more housekeeping pass at least
    malloc_trim(0);
  };
  settle(std::chrono::hours(1));
  const std::size_t after_hour = guard.tracked();
  const Memory hour = memory();
  settle(relay.config().lockout.forget_after + relay.config().lockout.max_lockout);
  const std::size_t after_forget = guard.tracked();
  const Memory forgotten = memory();

  std::printf("orvi-relay logins: %d wrong codes from %d loopback addresses, %d right codes\n",
              wrong, std::min(wrong, addresses), right);
  for (const auto& [answer, n] : answers) std::printf("  %-40s %d\n", answer.c_str(), n);
  std::printf("wrong logins %.1f s (%.2f ms each), right logins %.1f s (%.2f ms each)\n", wrong_s,
              wrong > 0 ? wrong_s * 1000 / wrong : 0.0, right_s,
              right > 0 ? right_s * 1000 / right : 0.0);
  std::printf("lock-out table bound: %zu keys per kind (device IDs, addresses)\n", max_keys);
  std::printf("%-28s %8s %10s %10s\n", "stage", "keys", "heap KiB", "RSS KiB");
  std::printf("%-28s %8s %10ld %10ld\n", "idle", "-", idle.heap_kib, idle.rss_kib);
  std::printf("%-28s %8zu %10ld %10ld\n", "after the logins", after_logins, busy.heap_kib,
              busy.rss_kib);
  std::printf("%-28s %8zu %10ld %10ld\n", "after 1 h idle", after_hour, hour.heap_kib,
              hour.rss_kib);
  std::printf("%-28s %8zu %10ld %10ld\n", "after forget time + 4 h", after_forget,
              forgotten.heap_kib, forgotten.rss_kib);
  std::printf("run %.0f s\n", std::chrono::duration<double>(Clock::now() - t_run).count());

  const bool bounded = after_logins <= 2 * max_keys && after_hour <= 2 * max_keys;
  std::printf("%s lock-out table within its bound (%zu keys at most, %zu after the logins)\n",
              bounded ? "PASS" : "MISS", 2 * max_keys, after_logins);
  // Remembered keys are the guard's purpose for a day; their memory must go with them.
  const long left = forgotten.heap_kib - idle.heap_kib;
  std::printf("%s heap back to idle once the keys are forgotten (%+ld KiB; %zu keys left)\n",
              after_forget == 0 && left < 256 ? "PASS" : "MISS", left, after_forget);
  attacked->close();
  used->close();
  relay.stop();
  return 0;
}
