// Slow and half-open clients against the relay, run by hand:
//
//   build/bench/soak/orvi-soak-slow-clients [--half-open 2000] [--never-read 200]
//                                           [--seconds 75] [--waves 2] [--frame-bytes 60000]
//
// Against a real orvi-relay process: `--half-open` connections that send half a request line
// and stop, and `--never-read` controllers of one streaming device that log in and then never
// read a byte (their receive buffers are small, so the relay's writes to them stall at once),
// while a probe asks for /healthz on a fresh connection ten times a second. Printed: the
// probe's p50/p99/max (and when any probe took over 50 ms), the relay's descriptors and resident
// memory, and when the relay closed the half-open connections (its header time-out) and the
// controllers that never read. The clients come in `--waves` waves of `--seconds` each, so that
// memory the allocator keeps after the first can be told from memory that grows.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "bench/soak/soak_common.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_fixture.h"

using namespace orvi;
using namespace orvi::soak;

namespace {

int connect_to(unsigned short port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

// True once the relay has closed its side (we may still have unread bytes from it).
bool peer_closed(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// A masked client text frame.
std::string ws_text_frame(const std::string& payload) {
  std::string f;
  f.push_back('\x81');
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

std::string frame_message(std::uint64_t id, std::size_t bytes) {
  const std::string shell = test::Json{{"type", "frame"}, {"frameId", id}, {"image", ""},
                                       {"width", 1280},   {"height", 720}, {"timestamp", 0}}
                                .dump();
  const std::size_t image = bytes > shell.size() ? bytes - shell.size() : 0;
  return test::Json{{"type", "frame"}, {"frameId", id}, {"image", std::string(image, 'Q')},
                    {"width", 1280},   {"height", 720}, {"timestamp", 0}}
      .dump();
}

// One GET /healthz on a fresh connection; milliseconds to the whole answer, or -1.
double probe(unsigned short port) {
  const auto t0 = Clock::now();
  try {
    const int fd = connect_to(port);
    send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string got;
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (got.find(" 200 ") == std::string::npos || got.find("ok") == std::string::npos) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Tracked {
  int fd;
  Clock::time_point opened;
  std::optional<double> closed_after_s;
};

void check_closed(std::vector<Tracked>& conns) {
  for (auto& c : conns) {
    if (!c.closed_after_s && peer_closed(c.fd)) {
      c.closed_after_s = std::chrono::duration<double>(Clock::now() - c.opened).count();
    }
  }
}

std::string closed_summary(std::vector<Tracked>& conns) {
  std::vector<double> after;
  for (const auto& c : conns)
    if (c.closed_after_s) after.push_back(*c.closed_after_s);
  char buf[160];
  if (after.empty()) {
    std::snprintf(buf, sizeof buf, "0 of %zu closed by the relay", conns.size());
  } else {
    std::snprintf(buf, sizeof buf,
                  "%zu of %zu closed by the relay, after %.1f s (min) %.1f s (p50) %.1f s (max)",
                  after.size(), conns.size(), percentile(after, 0.0), percentile(after, 0.5),
                  percentile(after, 1.0));
  }
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int half_open = 2000, never_read = 200, seconds = 75, waves = 2;
  std::size_t frame_bytes = 60'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--half-open") == 0) half_open = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--never-read") == 0) never_read = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--waves") == 0) waves = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--frame-bytes") == 0) frame_bytes = std::stoul(argv[i + 1]);
  }
  const long limit = raise_fd_limit();
  const long needed = 2L * (half_open + never_read) + 200;  // both ends live in this process
  std::printf("descriptor limit %ld (this run needs about %ld here, %d in the relay)\n", limit,
              needed, half_open + never_read + 50);
  if (limit < needed) {
    std::fprintf(stderr, "raise the hard limit (ulimit -Hn) to %ld\n", needed);
    return 1;
  }
  test::ChildProcess relay(
      ORVI_RELAY_BINARY,
      {"--port", "0", "--log-level", "warn", "--max-controllers", std::to_string(never_read + 1)});
  auto line = relay.wait_for_line("listening on", 10s);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  const auto port = static_cast<unsigned short>(std::stoi(m[1].str()));
  const std::string ws = "ws://127.0.0.1:" + m[1].str();

  // The device streams whenever it has a controller; frames are never acknowledged, so the
  // relay sends each controller a frame when the last one's acknowledgement times out.
  auto device = test::RelayClient::connect(ws + "/ws");
  device->send_json(test::device_hello("SOAK-SLOW", "314159"));
  if (!device->wait_for("hello")) {
    std::fprintf(stderr, "the device was not registered\n");
    return 1;
  }
  device->on_message([](test::WsMessage&&) {});
  std::atomic<bool> streaming{true};
  std::jthread streamer([&] {
    for (std::uint64_t id = 1; streaming; ++id) {
      device->send_text(frame_message(id, frame_bytes));
      std::this_thread::sleep_for(100ms);
    }
  });

  const ProcSample idle = sample_process(relay.pid());
  const auto t0 = Clock::now();
  std::vector<double> latencies;
  std::vector<std::pair<double, double>> slow;  // (seconds into the run, ms) of probes over 50 ms
  long failed_probes = 0;
  long rss_max = idle.rss_kib;
  auto probe_for = [&](Clock::duration d) {
    const auto until = Clock::now() + d;
    do {
      const double ms = probe(port);
      if (ms < 0) {
        ++failed_probes;
      } else {
        latencies.push_back(ms);
        if (ms > 50)
          slow.emplace_back(std::chrono::duration<double>(Clock::now() - t0).count(), ms);
      }
      rss_max = std::max(rss_max, sample_process(relay.pid()).rss_kib);
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
  };
  probe_for(2s);
  std::vector<double> quiet = latencies;

  const std::string upgrade =
      "GET /controller HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
      "13\r\n\r\n";
  const std::string hello = ws_text_frame(test::Json{
      {"type", "hello-controller"},
      {"deviceId", "SOAK-SLOW"},
      {"verificationCode", "314159"}}.dump());
  bool all_closed = true;
  std::vector<ProcSample> after_wave;
  for (int wave = 1; wave <= waves; ++wave) {
    std::vector<Tracked> halves, readers;
    for (int i = 0; i < half_open; ++i) {
      const int fd = connect_to(port);
      send_all(fd, "GET /healthz HT");
      halves.push_back({fd, Clock::now(), {}});
      if (i % 200 == 199) probe_for(0ms);
    }
    for (int i = 0; i < never_read; ++i) {
      const int fd = connect_to(port, 4096);
      send_all(fd, upgrade + hello);
      readers.push_back({fd, Clock::now(), {}});
    }
    probe_for(1s);
    const ProcSample loaded = sample_process(relay.pid());
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      probe_for(1s);
      check_closed(halves);
      check_closed(readers);
    }
    for (auto& c : halves) close(c.fd);
    for (auto& c : readers) close(c.fd);
    probe_for(2s);
    after_wave.push_back(sample_process(relay.pid()));
    std::printf("wave %d: %d half-open connections, %d controllers that never read\n", wave,
                half_open, never_read);
    std::printf("  relay with the clients %s; after them %s\n", describe(loaded).c_str(),
                describe(after_wave.back()).c_str());
    std::printf("  half-open:   %s\n", closed_summary(halves).c_str());
    std::printf("  never read:  %s\n", closed_summary(readers).c_str());
    std::fflush(stdout);
    const auto closed = [](const std::vector<Tracked>& v) {
      return std::all_of(v.begin(), v.end(), [](const Tracked& c) { return c.closed_after_s; });
    };
    all_closed = all_closed && closed(halves) && closed(readers);
  }
  streaming = false;
  streamer.join();

  std::vector<double> all = latencies;
  std::printf(
      "\n/healthz on a fresh connection, 10 a second: %zu probes, %ld failed, %zu over 50 ms\n",
      all.size(), failed_probes, slow.size());
  std::printf("  before the clients   p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(quiet, 0.5), percentile(quiet, 0.99), percentile(quiet, 1.0));
  std::printf("  whole run            p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0));
  for (std::size_t i = 0; i < slow.size() && i < 10; ++i)
    std::printf("  slow probe at %.1f s: %.1f ms\n", slow[i].first, slow[i].second);
  std::printf("relay idle %s, RSS max %ld KiB, run %.0f s\n", describe(idle).c_str(), rss_max,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("%s /healthz p99 under 50 ms (%.2f ms; max %.2f ms), none failed\n",
              percentile(all, 0.99) < 50 && failed_probes == 0 ? "PASS" : "MISS",
              percentile(all, 0.99), percentile(all, 1.0));
  std::printf(
      "%s every half-open connection and every controller that never reads closed by "
      "the relay\n",
      all_closed ? "PASS" : "MISS");
  // The allocator keeps what the first wave freed for the next; a leak grows with each wave.
  const long growth = after_wave.back().rss_kib - after_wave.front().rss_kib;
  std::printf(
      "%s relay memory bounded: RSS after wave 1 %+ld KiB over idle, after wave %d %+ld "
      "KiB over wave 1; descriptors %ld -> %ld\n",
      growth < 2048 && after_wave.back().fds == idle.fds ? "PASS" : "MISS",
      after_wave.front().rss_kib - idle.rss_kib, waves, growth, idle.fds, after_wave.back().fds);
  return 0;
}
