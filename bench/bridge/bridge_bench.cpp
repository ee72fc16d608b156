// Host frames through the agent's bridge: what forwarding a JPEG that the host app writes into
// standard input costs the agent, beside a bare read() of the same bytes. See bench/README.md.
//
// 1. Per frame (20, 100, 500 KB), through a real pipe, to a stand-in relay on loopback that
//    acknowledges at once: the reader's next record plus the forwarding, the forwarding alone,
//    and a bare read() of the same bytes; their difference is the cost from the header line to
//    the send without the payload's read. Targets at 100 KB: median <= 40 us, p95 <= 150 us.
// 2. Bytes allocated per frame by the agent's reading and writing threads (a counting operator
//    new): at most one copy of the JPEG after the read, i.e. <= 2 x JPEG + 8 KiB.
// 3. The agent's CPU per frame at 10 frames a second to a TLS relay on loopback, the engine's own
//    reader thread reading the pipe, next to tjCompress2 of the same picture. Target <= 0.4 ms.

#include <fcntl.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/bridge/bridge_input.h"
#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/core/ws_client.h"
#include "agent/platform/thread_name.h"
#include "agent/stream/binary_frame.h"
#include "common/bridge_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_test_server.h"

namespace {
// Counted on the agent's threads only (the one that reads and forwards, and the connection
// thread that writes to the socket), not on the stand-in relay's.
std::atomic<std::uint64_t> allocated_bytes{0};
thread_local bool counted_thread = false;
}  // namespace

// GCC cannot see that these replace the global operators as a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counted_thread) allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace orvi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The macOS conventions that matter here, without frameworks: the host bridge is offered and
// nothing asks for permissions.
class BenchPlatform : public Platform {
 public:
  std::string name() const override { return "macos"; }
  std::string host_name() const override { return "bench"; }
  std::string os_version() const override { return "bench"; }
  std::string model() const override { return "bench"; }
  bool offers_host_bridge() const override { return true; }
  std::unique_ptr<GrabContext> open_screen() const override {
    throw std::runtime_error("the host app captures");
  }
};

// A relay on loopback that acknowledges every frame as it arrives.
class AckingRelay {
 public:
  explicit AckingRelay(std::optional<test::PemPair> tls) : server_(std::move(tls)) {}
  ~AckingRelay() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& host) const { return server_.url(host); }
  void serve() {
    connection_ = server_.connection(0);
    if (!connection_) throw std::runtime_error("the agent did not connect");
    connection_->send_text(R"({"type":"control-request","sessionId":"b","controllerCount":1})");
    thread_ = std::thread([this] {
      while (!done_) {
        auto m = connection_->next(50ms);
        if (!m || !m->binary) continue;
        const std::uint32_t n = static_cast<std::uint8_t>(m->data[5]) |
                                static_cast<std::uint8_t>(m->data[6]) << 8 |
                                static_cast<std::uint8_t>(m->data[7]) << 16;
        const auto header = nlohmann::json::parse(m->data.substr(9, n));
        connection_->send_text(R"({"type":"frame-ack","frameId":)" +
                               std::to_string(header["frameId"].get<std::int64_t>()) + "}");
        frames_.fetch_add(1);
      }
    });
  }
  int frames() const { return frames_; }

 private:
  test::WsTestServer server_;
  std::shared_ptr<test::WsTestServer::Connection> connection_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> frames_{0};
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
    fcntl(w, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
};

void write_all(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) throw std::runtime_error("write");
    off += static_cast<std::size_t>(n);
  }
}

// CPU time of the calling thread: on a loaded two-core machine the stand-in relay and the
// agent's own writer preempt the forwarding thread, which wall-clock figures then include.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
  double median = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

std::string frame_record(const std::string& jpeg) {
  return bridge::frame_bytes_line(
             {1280, 720, 1440, 900, static_cast<std::int64_t>(jpeg.size()), 1700000000000}) +
         "\n" + jpeg;
}

AgentSettings bench_settings(int bridge_fd) {
  AgentSettings s;
  s.receive_dir = std::filesystem::temp_directory_path();
  s.bridge_input_fd = bridge_fd;
  return s;
}

void wait_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error("timed out");
    std::this_thread::yield();
  }
}

// Figures 1 and 2 for one frame size.
void per_frame(std::size_t size, int frames) {
  BenchPlatform platform;
  Pipe idle;  // the engine's own reader waits here; this loop reads the frames itself
  AckingRelay relay(std::nullopt);
  test::TempDir dir;
  AgentConfig config;
  config.path = dir / "agent.json";
  config.server = relay.url("127.0.0.1");
  config.device_id = "BENC-H001";
  config.verification_code = "000000";
  DesktopAgent agent(config, platform, bench_settings(idle.r));
  std::thread connection([&] {
    set_thread_name("agent::conn");
    counted_thread = true;
    agent.run();
  });
  relay.serve();
  wait_until([&] { return agent.has_control_sessions() && agent.connected.load(); });
  counted_thread = true;

  std::mt19937 random(7);
  std::string jpeg(size, '\0');
  for (auto& c : jpeg) c = static_cast<char>(random());
  const std::string record = frame_record(jpeg);

  Pipe pipe, bare_pipe;
  std::thread writer([&] {
    for (int i = 0; i < frames; ++i) {
      write_all(pipe.w, record);
      write_all(bare_pipe.w, jpeg);
    }
  });
  FdByteSource source(pipe.r);
  // As the engine's own reader does: JPEGs go into buffers that come back once written.
  BridgeInputReader reader(source, {}, &agent.frame_buffers());
  std::vector<double> total, forward, bare, cpu_total, cpu_forward;
  std::string bare_buffer(size, '\0');
  const std::uint64_t allocated_before = allocated_bytes.load();
  for (int i = 0; i < frames; ++i) {
    // Acknowledged at once: wait (untimed, and its own allocations uncounted) until the last
    // frame has gone and been answered.
    counted_thread = false;
    wait_until([&] {
      return !agent.frame_being_written() && agent.frames_in_flight() == 0 && relay.frames() == i;
    });
    counted_thread = true;
    const double c0 = thread_cpu_us();
    const auto t0 = Clock::now();
    auto r = reader.next();
    const auto t1 = Clock::now();
    const double c1 = thread_cpu_us();
    if (!r || r->kind != BridgeRecord::Kind::frame_bytes) throw std::runtime_error("no frame");
    agent.send_bridge_binary_frame(r->header, std::move(r->payload));
    const auto t2 = Clock::now();
    const double c2 = thread_cpu_us();
    cpu_total.push_back(c2 - c0);
    cpu_forward.push_back(c2 - c1);
    total.push_back(us(t2 - t0));
    forward.push_back(us(t2 - t1));
    const auto b0 = Clock::now();
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::read(bare_pipe.r, bare_buffer.data() + got, size - got);
      if (n <= 0) throw std::runtime_error("bare read");
      got += static_cast<std::size_t>(n);
    }
    bare.push_back(us(Clock::now() - b0));
  }
  wait_until([&] { return relay.frames() == frames; });
  const double allocated_per_frame =
      static_cast<double>(allocated_bytes.load() - allocated_before) / frames;
  counted_thread = false;
  writer.join();
  agent.stop();
  connection.join();

  const Stats t = stats(total), f = stats(forward), b = stats(bare);
  const Stats ct = stats(cpu_total), cf = stats(cpu_forward);
  std::vector<double> diff;
  for (std::size_t i = 0; i < total.size(); ++i) diff.push_back(total[i] - bare[i]);
  const Stats d = stats(diff);
  std::printf(
      "%4zu KB  next+forward %7.1f / %7.1f us   forward %6.1f / %6.1f us   bare read %7.1f "
      "/ %7.1f us   difference %6.1f / %6.1f us%s\n",
      size / 1000, t.median, t.p95, f.median, f.p95, b.median, b.p95, d.median, d.p95,
      size == 100000 ? "   (target 40 / 150)" : "");
  std::printf("         thread CPU: next+forward %6.1f / %6.1f us   forward %6.1f / %6.1f us\n",
              ct.median, ct.p95, cf.median, cf.p95);
  std::printf(
      "         allocated per frame %.0f bytes = %.2f x JPEG (target <= 2 x JPEG + 8 KiB = "
      "%.0f)\n",
      allocated_per_frame, allocated_per_frame / size, 2.0 * size + 8192);
}

std::int64_t thread_cpu_ns(const char* prefix) {
  std::int64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    std::ifstream in(task.path() / "schedstat");
    std::int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// A picture with some texture, as a screen might look, and its JPEG at the host app's quality.
std::pair<std::vector<unsigned char>, std::string> picture(int width, int height) {
  std::vector<unsigned char> bgrx(static_cast<std::size_t>(width) * height * 4);
  std::mt19937 random(11);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &bgrx[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool text = (y / 18) % 3 == 0 && (x / 7) % 4 != 0;
      p[0] = static_cast<unsigned char>(text ? 30 : (x * 255 / width) ^ (random() & 15));
      p[1] = static_cast<unsigned char>(text ? 30 : (y * 255 / height) ^ (random() & 15));
      p[2] = static_cast<unsigned char>(text ? 30 : 128 + (random() & 31));
      p[3] = 0;
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  tjCompress2(h, bgrx.data(), width, width * 4, height, TJPF_BGRX, &out, &out_size, TJSAMP_420, 54,
              0);
  std::string jpeg(reinterpret_cast<char*>(out), out_size);
  tjFree(out);
  tjDestroy(h);
  return {std::move(bgrx), std::move(jpeg)};
}

// The floor under figure 3: the agent's WebSocket client by itself, without the engine or the
// pipe, sending the same binary frame message at 10 frames a second; CPU ms per frame.
double bare_client_cpu_ms(test::TestCa& ca, const std::string& jpeg, int frames) {
  AckingRelay relay(ca.issue({"localhost"}, {"127.0.0.1"}));
  // The agent turns its https server address into this.
  WsClient client("wss://" + relay.url("localhost").substr(std::string("https://").size()), {});
  std::thread connection([&] {
    set_thread_name("bare::conn");
    client.run();
  });
  relay.serve();
  wait_until([&] { return client.is_open(); });
  const std::int64_t before = thread_cpu_ns("bare::");
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + i * 100ms);
    const auto prefix = binary_frame_prefix({.frame_id = i + 1, .width = 1280, .height = 720});
    client.send_frame(*prefix, jpeg, true, nullptr);
  }
  const auto deadline = Clock::now() + 5s;
  while (relay.frames() < frames && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const double ms = (thread_cpu_ns("bare::") - before) / 1e6;
  client.close();
  connection.join();
  return ms / std::max(1, relay.frames());
}

// Figure 3.
void cpu_at_10_fps(int frames) {
  const auto [bgrx, jpeg] = picture(1280, 720);
  std::vector<double> compress;
  tjhandle h = tjInitCompress();
  for (int i = 0; i < 10; ++i) {
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const auto t0 = Clock::now();
    tjCompress2(h, bgrx.data(), 1280, 1280 * 4, 720, TJPF_BGRX, &out, &out_size, TJSAMP_420, 54, 0);
    compress.push_back(us(Clock::now() - t0));
    tjFree(out);
  }
  tjDestroy(h);

  test::TestCa ca;
  test::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << ca.ca().cert_pem;
  AckingRelay relay(ca.issue({"localhost"}, {"127.0.0.1"}));
  BenchPlatform platform;
  Pipe pipe;
  AgentConfig config;
  config.path = dir / "agent.json";
  config.server = relay.url("localhost");
  config.device_id = "BENC-H002";
  config.verification_code = "000000";
  // The WebSocket client trusts what OpenSSL's default paths name.
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  AgentSettings settings = bench_settings(pipe.r);
  settings.ca_file = ca_file.string();
  DesktopAgent agent(config, platform, settings);
  std::thread connection([&] {
    set_thread_name("agent::conn");
    agent.run();
  });
  relay.serve();
  wait_until([&] { return agent.has_control_sessions() && agent.connected.load(); });
  const std::string record = frame_record(jpeg);
  const std::int64_t cpu_before = thread_cpu_ns("agent::");
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + i * 100ms);
    write_all(pipe.w, record);
  }
  const auto deadline = Clock::now() + 5s;
  while (relay.frames() < frames && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const double cpu_ms = (thread_cpu_ns("agent::") - cpu_before) / 1e6;
  agent.stop();
  connection.join();
  const double floor_ms = bare_client_cpu_ms(ca, jpeg, frames);
  std::printf(
      "10 fps, %zu-byte JPEG of a 1280x720 picture, TLS relay: %d of %d frames forwarded, "
      "agent CPU %.3f ms per frame (target <= 0.4); the WebSocket client alone sending the "
      "same message %.3f ms; tjCompress2 of the same picture %.3f ms (median)\n",
      jpeg.size(), relay.frames(), frames, cpu_ms / std::max(1, relay.frames()), floor_ms,
      stats(compress).median / 1000);
}

}  // namespace
}  // namespace orvi

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int frames = 300;
  int cpu_frames = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--frames") frames = std::atoi(argv[i + 1]);
    if (option == "--cpu-frames") cpu_frames = std::atoi(argv[i + 1]);
  }
  setenv("ORVI_MAC_CAPTURE_BRIDGE", "1", 1);
  // The engine's log and capture lines are not what is measured.
  orvi::set_line_sink([](std::string_view l) {
    if (getenv("BENCH_LOG")) std::fprintf(stderr, "%.*s\n", (int)l.size(), l.data());
  });
  std::printf("median / p95 per frame, %d frames each, acknowledged at once:\n", frames);
  for (std::size_t size : {20000, 100000, 500000}) orvi::per_frame(size, frames);
  if (cpu_frames > 0) orvi::cpu_at_10_fps(cpu_frames);
  return 0;
}
