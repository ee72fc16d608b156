// Benchmark of orvi-relay as a cluster on loopback, run by hand:
//
//   build/bench/relay/relay_cluster_bench [--streams 10] [--fps 10] [--frame-bytes 60000]
//                                         [--seconds 10] [--idle 6000] [--idle-seconds 30]
//
// Starts redis-server, three relay instances and HAProxy (tests/relay/cluster_fixture.h).
//
// 1. Frames: `--streams` devices at instance r0 stream binary frames for `--seconds`, first
//    with their controllers at r0 too (the single-instance path), then with their controllers
//    at r1 (the cross-instance path: r1 carries each controller to r0 over a relay-to-relay
//    WebSocket). Prints the time from the device's send to the controller's receipt (both in
//    this process) for both paths, the difference, and the relays' CPU per stream.
// 2. Idle devices: `--idle` devices connect through the balancer (round robin over the three
//    instances) and send a heartbeat every 15 s as the agent does. Prints memory per device
//    in the instances and in Redis, and Redis operations a second over `--idle-seconds`.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/relay/relay_bench_support.h"
#include "tests/relay/cluster_fixture.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/temp_dir.h"

using namespace orvi::test;
using namespace orvi::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Settings that main fills from the command line; the defaults hold when an option is absent.
struct Options {
  int streams = 10;
  int fps = 10;
  std::size_t frame_bytes = 60'000;
  int seconds = 10;
  int idle = 6000;
  int idle_seconds = 30;
};



// Builds a nine-character id from a two-letter prefix and a count split at 10 000, e.g. ("SA",
// 123) gives "SA00-0123" and ("ID", 12345) gives "ID01-2345". Each path and the idle phase use
// their own prefix, so no two clients register the same device.
std::string device_id(const char* prefix, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02d-%04d", prefix, n / 10000, n % 10000);
  return buf;
}



// INFO field of Redis as a number.
double redis_info(orvi::relay::RedisConnection& redis, const std::string& section,
                  const std::string& field) {
  // Finds "field:" in the reply to INFO <section> and parses the number after the colon; std::stod
  // stops at the line end. Returns -1 when the field is absent.
  const auto info = redis.command({"INFO", section}).str;
  auto at = info.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::stod(info.substr(at + field.size() + 1));
}

// The figures of one streaming path: one latency per frame that came back, each instance's CPU
// seconds over the run, the run's wall seconds, and frames sent and received.
struct PathFigures {
  std::vector<double> latency_ms;
  double cpu_device_instance = 0;
  double cpu_controller_instance = 0;
  double wall = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// `streams` devices at `device_at`, their controllers at `controller_at`.
PathFigures stream(const Options& o, RelayInstance& device_at, RelayInstance& controller_at,
                   const char* prefix) {
  // Held by unique_ptr because the mutex and atomic cannot move, and the controller's callback
  // keeps a raw pointer that must stay valid while the vector grows. The mutex guards sent and
  // latency_ms, which the callback thread and the sending loop both touch.
  struct Stream {
    std::unique_ptr<RelayClient> device;
    std::unique_ptr<RelayClient> controller;
    std::mutex mutex;
    std::map<std::uint64_t, Clock::time_point> sent;
    std::vector<double> latency_ms;
    std::atomic<std::uint64_t> received{0};
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < o.streams; ++i) {
    auto s = std::make_unique<Stream>();
    const std::string id = device_id(prefix, i);
    s->device = RelayClient::connect(device_at.ws_url("/ws"));
    s->device->send_json(device_hello(id, "123456"));
    s->device->wait_for("hello", 10s);
    s->controller = RelayClient::connect(controller_at.ws_url("/controller"));
    s->controller->send_json({{"type", "hello-controller"},
                              {"deviceId", id},
                              {"verificationCode", "123456"},
                              {"extensions", {"binary-frames"}}});
    // A controller that is not admitted ends the whole process, because a path with a missing
    // stream would give skewed figures.
    if (!s->controller->wait_for("admitted", 10s)) {
      std::fprintf(stderr, "controller %d not admitted\n", i);
      std::exit(1);
    }
    s->device->on_message([](WsMessage&&) {});
    Stream* raw = s.get();
    // The receipt time is taken before any parsing, so the header's decoding is not counted in the
    // latency.
    s->controller->on_message([raw](WsMessage&& msg) {
      const auto now = Clock::now();
      if (!msg.binary) return;
      // Reads the low two bytes of the little-endian header length that binary_frame writes after
      // "ORVF1". The header itself starts at byte 9.
      const std::uint32_t n =
          static_cast<unsigned char>(msg.data[5]) | (static_cast<unsigned char>(msg.data[6]) << 8);
      const std::uint64_t id = Json::parse(msg.data.substr(9, n))["frameId"];
      {
        std::lock_guard lock(raw->mutex);
        auto it = raw->sent.find(id);
        if (it != raw->sent.end()) {
          raw->latency_ms.push_back(
              std::chrono::duration<double, std::milli>(now - it->second).count());
          // Erasing the entry means a frame id is timed once, even if the same id arrives again.
          raw->sent.erase(it);
        }
      }
      ++raw->received;
      // Acknowledges each frame at once, so the relay is not left holding unacknowledged frames.
      raw->controller->send_text("{\"type\":\"frame-ack\",\"frameId\":" + std::to_string(id) + "}");
    });
    streams.push_back(std::move(s));
  }

  PathFigures f;
  const double device_cpu = cpu_seconds(device_at.pid());
  const double controller_cpu = cpu_seconds(controller_at.pid());
  const auto start = Clock::now();
  // The frame interval in microseconds, e.g. 10 fps gives 100 000 µs.
  const auto tick = std::chrono::microseconds(1'000'000 / o.fps);
  auto next = Clock::now();
  const auto stop_at = Clock::now() + std::chrono::seconds(o.seconds);
  // All streams use the same frame id in one tick; each stream has its own sent map, so the ids do
  // not clash.
  for (std::uint64_t frame_id = 1; Clock::now() < stop_at; ++frame_id) {
    const auto tick_start = next;
    std::size_t index = 0;
    // Stream i of n sends at tick_start + tick·i/n, e.g. with 10 streams at 10 fps stream 3 sends
    // 30 ms into the tick.
    for (auto& s : streams) {
      // Devices are not in step with each other: spread them over the frame interval.
      std::this_thread::sleep_until(tick_start + tick * index++ / streams.size());
      auto msg = binary_frame(frame_id, o.frame_bytes, std::to_string(frame_id));  // every picture differs
      {
        std::lock_guard lock(s->mutex);
        s->sent[frame_id] = Clock::now();
      }
      s->device->send_binary(msg);
      ++f.sent;
    }
    // Advancing an absolute schedule keeps slow ticks from pushing every later tick back.
    next += tick;
    std::this_thread::sleep_until(next);
  }
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu_device_instance = cpu_seconds(device_at.pid()) - device_cpu;
  f.cpu_controller_instance = cpu_seconds(controller_at.pid()) - controller_cpu;
  for (auto& s : streams) {
    std::lock_guard lock(s->mutex);
    f.latency_ms.insert(f.latency_ms.end(), s->latency_ms.begin(), s->latency_ms.end());
    f.received += s->received;
  }
  return f;
}

void print_path(const char* name, const PathFigures& f, int streams, bool same_instance) {
  // CPU as a percentage of one core per stream. On one instance both ends are the same process, so
  // its delta is counted once. For example, 0.5 s of CPU over 10 s with 10 streams gives 0.5 %.
  const double per_stream =
      100.0 *
      (same_instance ? f.cpu_device_instance : f.cpu_device_instance + f.cpu_controller_instance) /
      f.wall / streams;
  // percentile at 1.0 clamps to the last index, which is the maximum.
  std::printf(
      "  %-16s frames %llu/%llu  p50 %.2f ms  p99 %.2f ms  max %.2f ms  relay CPU/stream %.2f %%",
      name, static_cast<unsigned long long>(f.received), static_cast<unsigned long long>(f.sent),
      percentile(f.latency_ms, 0.5), percentile(f.latency_ms, 0.99), percentile(f.latency_ms, 1.0),
      per_stream);
  if (!same_instance) {
    std::printf(" (device's instance %.2f %%, controller's %.2f %%)",
                100.0 * f.cpu_device_instance / f.wall / streams,
                100.0 * f.cpu_controller_instance / f.wall / streams);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last with no value reads as "0".
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
    if (a == "--streams")
      o.streams = std::stoi(next());
    else if (a == "--fps")
      o.fps = std::stoi(next());
    else if (a == "--frame-bytes")
      o.frame_bytes = std::stoul(next());
    else if (a == "--seconds")
      o.seconds = std::stoi(next());
    else if (a == "--idle")
      o.idle = std::stoi(next());
    else if (a == "--idle-seconds")
      o.idle_seconds = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  for (const char* program : {"redis-server", "haproxy"}) {
    if (!find_program(program)) {
      std::fprintf(stderr, "%s is not installed (scripts/install-deps)\n", program);
      return 1;
    }
  }
  // Raises the soft descriptor limit to the hard one, then checks it. With the default 6000 idle
  // devices, 2·6000 + 2000 = 14 000 are needed.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // This process holds a descriptor per device; HAProxy two.
  if (lim.rlim_cur < static_cast<rlim_t>(2 * o.idle + 2000)) {
    std::fprintf(stderr, "RLIMIT_NOFILE is %lu: too few for %d devices\n",
                 static_cast<unsigned long>(lim.rlim_cur), o.idle);
    return 1;
  }

  TempDir dir;
  std::filesystem::create_directories(dir / "web");
  RedisServer redis(dir.path());
  redis.start();
  const unsigned short balancer_port = free_port();
  // The balancer's address is fixed before any relay starts, so every instance can be given it as
  // the public URL.
  const std::string public_url = "http://127.0.0.1:" + std::to_string(balancer_port);
  std::vector<std::unique_ptr<RelayInstance>> relays;
  std::vector<unsigned short> ports;
  for (int i = 0; i < 3; ++i) {
    relays.push_back(std::make_unique<RelayInstance>(
        "r" + std::to_string(i), redis.url(), public_url, dir.path(),
        std::vector<std::string>{"--device-timeout", "120", "--max-controllers", "4"}));
    ports.push_back(relays.back()->port());
  }
  Balancer balancer(dir.path(), balancer_port, ports, o.idle + 500);
  auto redis_probe = redis.connect();

  std::printf("orvi-relay cluster benchmark: 3 instances, Redis, HAProxy on loopback\n");
  std::printf("frames: %d streams x %d fps x %zu bytes (binary), %d s per path\n", o.streams, o.fps,
              o.frame_bytes, o.seconds);
  // The second run uses another prefix, so its device ids differ from the first run's.
  const auto single = stream(o, *relays[0], *relays[0], "SA");
  print_path("single instance", single, o.streams, true);
  const auto cross = stream(o, *relays[0], *relays[1], "SB");
  print_path("cross instance", cross, o.streams, false);
  std::printf("  added by the hop    p50 %+.2f ms  p99 %+.2f ms  (target p99 < 5 ms)\n",
              percentile(cross.latency_ms, 0.5) - percentile(single.latency_ms, 0.5),
              percentile(cross.latency_ms, 0.99) - percentile(single.latency_ms, 0.99));

  // ---- idle devices through the balancer
  std::vector<long> rss_before;
  for (auto& r : relays) rss_before.push_back(rss_kib(r->pid()));
  // Redis used_memory in bytes before the idle devices connect; the difference after they connect,
  // divided by the device count, gives the memory per device.
  const double redis_before = redis_info(*redis_probe, "memory", "used_memory");
  const auto t_connect = Clock::now();
  std::vector<std::unique_ptr<RelayClient>> idle;
  idle.reserve(o.idle);
  // Devices connect one at a time, and each waits for its hello reply, so connect_s covers the
  // registration as well.
  for (int i = 0; i < o.idle; ++i) {
    auto c = RelayClient::connect(balancer.ws_url("/ws"));
    c->send_json(device_hello(device_id("ID", i), "123456"));
    if (!c->wait_for("hello", 10s)) {
      std::fprintf(stderr, "device %d not registered\n", i);
      return 1;
    }
    c->on_message([](WsMessage&&) {});
    idle.push_back(std::move(c));
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - t_connect).count();
  long rss_delta = 0;
  std::printf("idle devices: %d through the balancer in %.1f s\n", o.idle, connect_s);
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const long rss = rss_kib(relays[i]->pid());
    // Sums the resident-memory growth of all three instances before dividing by the device count.
    rss_delta += rss - rss_before[i];
    std::printf("  %s: %.0f devices, RSS %ld -> %ld KiB\n", relays[i]->id().c_str(),
                relays[i]->metric("orvi_relay_devices_online"), rss_before[i], rss);
  }
  const double redis_after = redis_info(*redis_probe, "memory", "used_memory");
  std::printf("  relay memory per device   %.1f KiB\n", rss_delta / static_cast<double>(o.idle));
  std::printf("  Redis memory per device   %.0f bytes (used_memory %.1f -> %.1f MiB)\n",
              (redis_after - redis_before) / o.idle, redis_before / 1048576, redis_after / 1048576);

  std::atomic<bool> running{true};
  std::thread heartbeats([&] {
    // Spreads one round of heartbeats over 15 s. With 6000 devices this is 15 000/6000 ms, which
    // the integer division makes 2 ms. The max(1, …) keeps the divisor from being zero.
    const auto period = std::chrono::milliseconds(15'000) / std::max(1, o.idle);
    auto next = Clock::now();
    // running is checked before each send, so the thread stops within one period once it is
    // cleared.
    for (int i = 0; running; i = (i + 1) % o.idle) {
      idle[i]->send_json(device_hello(device_id("ID", i), "123456", "heartbeat"));
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> cpu_before;
  for (auto& r : relays) cpu_before.push_back(cpu_seconds(r->pid()));
  const double redis_cpu_before = cpu_seconds(redis.pid());
  const double commands_before = redis_info(*redis_probe, "stats", "total_commands_processed");
  const auto t_idle = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t_idle).count();
  // The commands are counted while the heartbeat thread is still sending, so the window covers
  // only heartbeat traffic.
  const double commands =
      redis_info(*redis_probe, "stats", "total_commands_processed") - commands_before;
  running = false;
  heartbeats.join();
  double cpu = 0;
  for (std::size_t i = 0; i < relays.size(); ++i)
    cpu += cpu_seconds(relays[i]->pid()) - cpu_before[i];
  const double redis_cpu = cpu_seconds(redis.pid()) - redis_cpu_before;
  // The per-device rate is commands/s × 15 / devices, e.g. 400 commands/s over 6000 devices gives
  // 1.0 per device per 15 s.
  std::printf(
      "  heartbeats for %.0f s: Redis %.0f commands/s (%.2f per device per 15 s), "
      "Redis CPU %.2f %%, relays' CPU %.2f %% in all\n",
      wall, commands / wall, commands / wall * 15 / o.idle, 100 * redis_cpu / wall,
      100 * cpu / wall);
  std::printf("  Redis keys %lld\n", redis_probe->command({"DBSIZE"}).integer);
  // Commands inside scripts count in total_commands_processed too; per script call:
  std::istringstream stats(redis_probe->command({"INFO", "commandstats"}).str);
  for (std::string line; std::getline(stats, line);) {
    // Prints only the EVALSHA and SET lines of the per-command statistics.
    if (line.rfind("cmdstat_evalsha:", 0) == 0 || line.rfind("cmdstat_set:", 0) == 0) {
      std::printf("  %s\n", line.c_str());
    }
  }
  return 0;
}
