// Load benchmark of orvi-relay on loopback, run by hand:
//
//   build/bench/relay/relay_load_bench [--idle 2000] [--streams 20] [--fps 10]
//                                      [--frame-bytes 60000] [--seconds 15] [--binary]
//
// Starts the relay as its own process, connects the idle devices (each sends a heartbeat
// every 15 s, as the agent does) and the streaming devices with one controller each, then
// streams for the given time. Reports the relay's CPU use, its memory per idle device and the
// time a frame takes from the device's send to the controller's receipt (both ends are in
// this process, so that time is what the relay adds plus two loopback hops and the client's
// own io thread). The relay's own share, from reading a frame to having written it, comes
// from its /metrics histogram.

#include <sys/resource.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/relay/relay_bench_support.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/process.h"

using namespace orvi::test;
using namespace orvi::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int idle = 2000;
  int streams = 20;
  int fps = 10;
  std::size_t frame_bytes = 60'000;
  int seconds = 15;
  bool binary = false;
};



// A device's status as the agent writes it, ready to send.
std::string status_json(const std::string& type, const std::string& id) {
  return device_hello(id, "123456", type).dump();
}

std::string device_id(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "B%03d-%04d", n / 10000, n % 10000);
  return buf;
}

std::string frame_message(std::uint64_t id, std::size_t bytes, bool binary) {
  if (binary) return binary_frame(id, bytes, std::to_string(id));  // every picture differs
  std::string shell = Json{{"type", "frame"}, {"frameId", id}, {"image", ""},
                           {"width", 1280},   {"height", 720}, {"timestamp", 0}}
                          .dump();
  const std::size_t image = bytes > shell.size() ? bytes - shell.size() : 0;
  return Json{{"type", "frame"}, {"frameId", id}, {"image", std::string(image, 'Q')},
              {"width", 1280},   {"height", 720}, {"timestamp", 0}}
      .dump();
}

// Cumulative bucket counts of the relay's frame-forward histogram, by upper bound (seconds).
std::vector<std::pair<double, double>> forward_buckets(const std::string& http_base) {
  std::vector<std::pair<double, double>> out;
  const auto res = http_request("GET", http_base + "/metrics");
  std::istringstream in(res.body);
  std::string line;
  const std::regex bucket(R"re(^orvi_relay_frame_forward_seconds_bucket\{le="([^"]+)"\} (\d+))re");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, m, bucket)) continue;
    const double le = m[1] == "+Inf" ? 1e9 : std::stod(m[1]);
    out.emplace_back(le, std::stod(m[2]));
  }
  return out;
}

// A percentile of the difference of two histogram readings, interpolated within its bucket.
double histogram_percentile_ms(const std::vector<std::pair<double, double>>& before,
                               const std::vector<std::pair<double, double>>& after, double p) {
  if (after.empty() || after.size() != before.size()) return -1;
  const double total = after.back().second - before.back().second;
  if (total <= 0) return -1;
  double lower = 0, below = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const double count = after[i].second - before[i].second;
    if (count >= p * total) {
      const double upper = after[i].first >= 1e9 ? lower : after[i].first;
      const double within = count - below;
      const double f = within > 0 ? (p * total - below) / within : 1;
      return 1000 * (lower + f * (upper - lower));
    }
    lower = after[i].first;
    below = count;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
    if (a == "--idle")
      o.idle = std::stoi(next());
    else if (a == "--streams")
      o.streams = std::stoi(next());
    else if (a == "--fps")
      o.fps = std::stoi(next());
    else if (a == "--frame-bytes")
      o.frame_bytes = std::stoul(next());
    else if (a == "--seconds")
      o.seconds = std::stoi(next());
    else if (a == "--binary")
      o.binary = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  // Both ends of every connection live on this machine: the relay and this process each
  // need a descriptor per peer.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t needed = static_cast<rlim_t>(o.idle + 2 * o.streams + 64);
  if (lim.rlim_cur < needed) {
    std::fprintf(stderr, "RLIMIT_NOFILE is %lu, need %lu\n",
                 static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(needed));
    return 1;
  }

  ChildProcess relay(ORVI_RELAY_BINARY, {"--port", "0", "--log-level", "warn", "--device-timeout",
                                         "120", "--max-controllers", "4"});
  auto line = relay.wait_for_line("listening on", std::chrono::seconds(10));
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(http://([0-9.]+:\d+))"))) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }
  const std::string ws = "ws://" + m[1].str();
  const std::string http_base = "http://" + m[1].str();
  const int pid = relay.pid();
  const long rss_start = rss_kib(pid);

  // ---- idle devices
  const auto t_connect = Clock::now();
  std::vector<std::unique_ptr<RelayClient>> idle;
  idle.reserve(o.idle);
  for (int i = 0; i < o.idle; ++i) {
    auto c = RelayClient::connect(ws + "/ws");
    c->send_text(status_json("hello-device", device_id(i)));
    if (!c->wait_for("hello", 10s)) {
      std::fprintf(stderr, "device %d not registered\n", i);
      return 1;
    }
    c->on_message([](WsMessage&&) {});
    idle.push_back(std::move(c));
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - t_connect).count();
  const long rss_idle = rss_kib(pid);

  // ---- streaming devices, one controller each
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
    const std::string id = device_id(900000 + i);
    s->device = RelayClient::connect(ws + "/ws");
    s->device->send_text(status_json("hello-device", id));
    s->device->wait_for("hello", 10s);
    s->controller = RelayClient::connect(ws + "/controller");
    s->controller->send_json(
        {{"type", "hello-controller"}, {"deviceId", id}, {"verificationCode", "123456"}});
    if (!s->controller->wait_for("admitted", 10s)) {
      std::fprintf(stderr, "controller %d not admitted\n", i);
      return 1;
    }
    s->device->on_message([](WsMessage&&) {});  // control-request, frame-ack
    Stream* raw = s.get();
    const bool binary = o.binary;
    s->controller->on_message([raw, binary](WsMessage&& msg) {
      const auto now = Clock::now();
      std::uint64_t id = 0;
      if (binary && msg.binary) {
        const std::uint32_t n = static_cast<unsigned char>(msg.data[5]) |
                                (static_cast<unsigned char>(msg.data[6]) << 8);
        id = Json::parse(msg.data.substr(9, n))["frameId"];
      } else if (!msg.binary && msg.data.rfind("{\"frameId\"", 0) == 0) {
        id = std::stoull(msg.data.substr(11, msg.data.find(',') - 11));
      } else {
        return;
      }
      {
        std::lock_guard lock(raw->mutex);
        auto it = raw->sent.find(id);
        if (it != raw->sent.end()) {
          raw->latency_ms.push_back(
              std::chrono::duration<double, std::milli>(now - it->second).count());
          raw->sent.erase(it);
        }
      }
      ++raw->received;
      raw->controller->send_text("{\"type\":\"frame-ack\",\"frameId\":" + std::to_string(id) + "}");
    });
    streams.push_back(std::move(s));
  }

  // ---- run
  std::atomic<bool> running{true};
  std::thread heartbeats([&] {
    if (idle.empty()) return;
    // Every device once per 15 s, spread evenly.
    const auto period = std::chrono::milliseconds(15'000) / std::max(1, o.idle);
    auto next = Clock::now();
    for (int i = 0; running; i = (i + 1) % std::max(1, o.idle)) {
      idle[i]->send_text(status_json("heartbeat", device_id(i)));
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  const auto forward_before = forward_buckets(http_base);
  const double cpu_before = cpu_seconds(pid);
  const auto t_stream = Clock::now();
  std::uint64_t frames_sent = 0;
  {
    const auto tick = std::chrono::microseconds(1'000'000 / o.fps);
    auto next = Clock::now();
    std::uint64_t frame_id = 0;
    const auto stop_at = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < stop_at) {
      ++frame_id;
      // Devices are not in step with each other: spread the streams over the frame interval.
      const auto tick_start = next;
      std::size_t index = 0;
      for (auto& s : streams) {
        std::this_thread::sleep_until(tick_start + tick * index++ / streams.size());
        std::string msg;
        if (o.binary) {
          msg = frame_message(frame_id, o.frame_bytes, true);
        } else {
          // {"frameId":N,...} first, so receipt can be matched cheaply.
          msg = "{\"frameId\":" + std::to_string(frame_id) + ",\"type\":\"frame\",\"image\":\"" +
                std::string(o.frame_bytes > 120 ? o.frame_bytes - 120 : 0, 'Q') +
                "\",\"width\":1280,\"height\":720,\"timestamp\":0}";
        }
        {
          std::lock_guard lock(s->mutex);
          s->sent[frame_id] = Clock::now();
        }
        o.binary ? s->device->send_binary(msg) : s->device->send_text(msg);
        ++frames_sent;
      }
      next += tick;
      std::this_thread::sleep_until(next);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t_stream).count();
  const double cpu = cpu_seconds(pid) - cpu_before;
  const long rss_end = rss_kib(pid);
  // Frames still on their way are counted when written; give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto forward_after = forward_buckets(http_base);
  running = false;
  heartbeats.join();

  std::vector<double> all;
  std::uint64_t received = 0;
  for (auto& s : streams) {
    std::lock_guard lock(s->mutex);
    all.insert(all.end(), s->latency_ms.begin(), s->latency_ms.end());
    received += s->received;
  }
  const long idle_bytes = (rss_idle - rss_start) * 1024;

  std::printf("orvi-relay load benchmark (%s frames)\n", o.binary ? "binary ORVF1" : "JSON");
  std::printf("  idle devices               %d (connected in %.1f s)\n", o.idle, connect_s);
  std::printf("  streams                    %d x %d fps x %zu bytes, %d s\n", o.streams, o.fps,
              o.frame_bytes, o.seconds);
  std::printf("  relay RSS                  start %ld KiB, idle devices %ld KiB, end %ld KiB\n",
              rss_start, rss_idle, rss_end);
  std::printf("  memory per idle device     %.1f KiB\n",
              o.idle ? idle_bytes / 1024.0 / o.idle : 0.0);
  std::printf("  relay CPU while streaming  %.1f %% of one core\n", 100.0 * cpu / wall);
  std::printf("  frames sent / received     %lu / %lu\n", static_cast<unsigned long>(frames_sent),
              static_cast<unsigned long>(received));
  std::printf("  frame latency p50 / p99    %.2f ms / %.2f ms (max %.2f ms)\n",
              percentile(all, 0.50), percentile(all, 0.99), percentile(all, 1.0));
  std::printf("  relay's own share p50/p99  %.2f ms / %.2f ms (read to written, from /metrics)\n",
              histogram_percentile_ms(forward_before, forward_after, 0.50),
              histogram_percentile_ms(forward_before, forward_after, 0.99));
  std::fflush(stdout);

  for (auto& s : streams) {
    s->controller->on_message({});
    s->device->on_message({});
  }
  relay.signal(SIGTERM);
  relay.wait(std::chrono::seconds(10));
  return 0;
}
