// orvi-host's capture path as users run it, on Linux: the real orvi-host (its X11 stand-in for
// the system's capture stream) supervising the agent in bridge mode, a 1920×1080 screen that
// changes every 50 ms, and a stand-in relay that opens a control session and acknowledges every
// frame at once. What each process costs per frame is read from /proc; in the same run and on
// the same screen, the bench's own thread does the bare library work of one frame ten times a
// second (libyuv::ARGBScale 1920×1080 → 1280×720 and tjCompress2 at the host's quality 54),
// timed with its thread CPU clock. See bench/README.md.
//
//   orvi-bench-host [--seconds S (20)] [--host PATH] [--agent PATH]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream/bare_pipeline.h"
#include "bench/stream/busy_screen.h"
#include "bench/stream/proc_cpu.h"
#include "bench/stream/sample_stats.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/xvfb.h"

namespace orvi::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SCREEN_WIDTH = 1920, SCREEN_HEIGHT = 1080;
constexpr int FRAME_WIDTH = 1280, FRAME_HEIGHT = 720;
constexpr int HOST_QUALITY = 54;
constexpr double TARGET_HOST_MS = 5.0;
constexpr double TARGET_RATIO = 1.2;
constexpr double TARGET_AGENT_MS = 1.0;

// A relay on loopback that opens a control session and acknowledges every binary frame as it
// arrives, so that the host's 10 frames a second are the only limit.
class AckingRelay {
 public:
  ~AckingRelay() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return server_.url(); }
  void serve(Clock::duration timeout) {
    connection_ = server_.connection(0, timeout);
    if (!connection_) throw std::runtime_error("the agent did not connect to the stand-in relay");
    connection_->send_text(R"({"type":"control-request","sessionId":"b","controllerCount":1})");
    thread_ = std::thread([this] {
      while (!done_) {
        auto m = connection_->next(50ms);
        if (!m || !m->binary || m->data.size() < 9) continue;
        // "ORVF1", the header's length (32-bit little-endian), the header.
        std::uint32_t n = 0;
        std::memcpy(&n, m->data.data() + 5, 4);
        const auto header = nlohmann::json::parse(m->data.substr(9, n), nullptr, false);
        if (!header.is_object()) continue;
        connection_->send_text(R"({"type":"frame-ack","frameId":)" +
                               std::to_string(header.value("frameId", 0L)) + "}");
        bytes_ += static_cast<long>(m->data.size());
        ++frames_;
      }
    });
  }
  long frames() const { return frames_; }
  long bytes() const { return bytes_; }

 private:
  test::WsTestServer server_;
  std::shared_ptr<test::WsTestServer::Connection> connection_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<long> frames_{0};
  std::atomic<long> bytes_{0};
};

// The child of `parent` running `program`, or -1.
int child_running(int parent, const std::filesystem::path& program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;
    }
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program) return std::stoi(name);
  }
  return -1;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

void print_threads(const CpuSample& before, const CpuSample& after, long frames) {
  double listed = 0.0;
  for (const ThreadCpu& t : thread_deltas(before, after)) {
    if (t.cpu_ms <= 0.0) continue;
    listed += t.cpu_ms;
    std::printf("    thread %-16s %7.3f ms per frame\n", t.name.c_str(), t.cpu_ms / frames);
  }
  const double ended = after.process.cpu_ms - before.process.cpu_ms - listed;
  if (ended > 0.0) std::printf("    threads that ended     %7.3f ms per frame\n", ended / frames);
}

// The ids of the process's threads named `name` now.
std::set<int> threads_named(int pid, const std::string& name) {
  std::set<int> out;
  for (const auto& [tid, task] : read_cpu(pid).threads) {
    if (task.name == name) out.insert(tid);
  }
  return out;
}

void print_load(const char* when) {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  std::printf("load average at %s: %.2f %.2f %.2f\n", when, a, b, c);
}

const char* verdict(bool ok) {
  return ok ? "PASS" : "MISS";
}

int run(double seconds, const std::string& host_binary, const std::string& agent_binary) {
  print_load("start");

  test::Xvfb xvfb(std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24");
  BusyScreen screen(xvfb.display());
  screen.paint(0);

  // The agent keeps its settings where it does on a Mac; they name the stand-in relay.
  test::TempDir home;
  AckingRelay relay;
  const auto settings = home / "Library" / "Application Support" / "ORVI-Farsee";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "agent.json") << nlohmann::json{{"server", relay.url()}}.dump();

  // The window on the offscreen platform: the screen grabbed is the busy one alone, and the
  // figures are the capture path's, not a window's drawing.
  test::ChildProcess host(host_binary, {"--auto-start"},
                          {{"HOME", home.path().string()},
                           {"DISPLAY", xvfb.display()},
                           {"ORVI_HOST_AGENT", agent_binary},
                           {"QT_QPA_PLATFORM", "offscreen"}});
  relay.serve(30s);
  int agent = -1;
  for (const auto deadline = Clock::now() + 10s; agent < 0 && Clock::now() < deadline;) {
    agent = child_running(host.pid(), agent_binary);
    if (agent < 0) std::this_thread::sleep_for(20ms);
  }
  if (agent < 0) throw std::runtime_error("the host runs no agent");

  std::jthread painter = keep_painting(screen, 50ms);
  for (const auto deadline = Clock::now() + 15s; relay.frames() == 0;) {
    if (Clock::now() > deadline) throw std::runtime_error("no frame within 15 s");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1s);  // past the first frames' one-time set-up

  BarePipeline bare(xvfb.display(), SCREEN_WIDTH, SCREEN_HEIGHT, FRAME_WIDTH, FRAME_HEIGHT);
  bare.grab_shm();
  bare.scale();
  bare.jpeg(HOST_QUALITY);
  std::vector<double> bare_grab, bare_scale, bare_jpeg, bare_work;
  // One per stream: the agent stops and restarts the host's capture while two of its frames
  // wait for acknowledgement, which a loaded machine brings about now and then.
  std::set<int> capture_threads = threads_named(host.pid(), "host::capture");

  const CpuSample host_before = read_cpu(host.pid());
  const CpuSample agent_before = read_cpu(agent);
  const long frames_before = relay.frames(), bytes_before = relay.bytes();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto next = start; next < end; next += 100ms) {
    std::this_thread::sleep_until(next);
    const double c0 = thread_cpu_ms();
    bare.grab_shm();
    const double c1 = thread_cpu_ms();
    bare.scale();
    const double c2 = thread_cpu_ms();
    bare.jpeg(HOST_QUALITY);
    const double c3 = thread_cpu_ms();
    bare_grab.push_back(c1 - c0);
    bare_scale.push_back(c2 - c1);
    bare_jpeg.push_back(c3 - c2);
    bare_work.push_back(c3 - c1);
    const auto now = threads_named(host.pid(), "host::capture");
    capture_threads.insert(now.begin(), now.end());
  }
  std::this_thread::sleep_until(end);
  const CpuSample host_after = read_cpu(host.pid());
  const CpuSample agent_after = read_cpu(agent);
  const long frames = relay.frames() - frames_before;
  const long bytes = relay.bytes() - bytes_before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  painter.request_stop();
  painter.join();
  host.signal(SIGINT);
  host.wait(20s);
  if (frames == 0) throw std::runtime_error("no frame during the measurement");

  const double host_ms = (host_after.process.cpu_ms - host_before.process.cpu_ms) / frames;
  const double agent_ms = (agent_after.process.cpu_ms - agent_before.process.cpu_ms) / frames;
  const double bare_ms = mean(bare_work);
  std::printf("\n%d x %d screen changing every 50 ms -> %d x %d frames, JPEG quality %d\n",
              SCREEN_WIDTH, SCREEN_HEIGHT, FRAME_WIDTH, FRAME_HEIGHT, HOST_QUALITY);
  std::printf("frames acknowledged: %ld in %.1f s = %.1f fps, mean message %.0f bytes\n", frames,
              elapsed, frames / elapsed, static_cast<double>(bytes) / frames);
  std::printf(
      "capture streams seen: %zu (more than one: the agent paused capture while two "
      "frames waited for acknowledgement)\n",
      capture_threads.size());
  std::printf("\norvi-host, CPU ms per frame (process): %.3f\n", host_ms);
  print_threads(host_before, host_after, frames);
  std::printf("\nbare calls, thread CPU ms per frame (%zu frames, mean / median):\n",
              bare_work.size());
  std::printf("    XShmGetImage            %7.3f / %7.3f   (not in the sum)\n", mean(bare_grab),
              quantile(bare_grab, 0.5));
  std::printf("    libyuv::ARGBScale       %7.3f / %7.3f\n", mean(bare_scale),
              quantile(bare_scale, 0.5));
  std::printf("    tjCompress2 q%d         %7.3f / %7.3f\n", HOST_QUALITY, mean(bare_jpeg),
              quantile(bare_jpeg, 0.5));
  std::printf("    sum                     %7.3f / %7.3f\n", bare_ms, quantile(bare_work, 0.5));
  std::printf("\nagent (bridge mode), CPU ms per frame (process): %.3f\n", agent_ms);
  print_threads(agent_before, agent_after, frames);

  std::printf("\n%s host CPU per frame %.3f ms, target <= %.1f ms\n",
              verdict(host_ms <= TARGET_HOST_MS), host_ms, TARGET_HOST_MS);
  std::printf("%s host / bare %.2f (%.3f / %.3f ms), target <= %.1f\n",
              verdict(host_ms <= TARGET_RATIO * bare_ms), host_ms / bare_ms, host_ms, bare_ms,
              TARGET_RATIO);
  std::printf("%s agent forwarding CPU per frame %.3f ms, target <= %.1f ms\n",
              verdict(agent_ms <= TARGET_AGENT_MS), agent_ms, TARGET_AGENT_MS);
  print_load("end");
  return 0;
}

}  // namespace
}  // namespace orvi::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = 20;
  std::string host = ORVI_HOST_BINARY, agent = MAC_BRIDGE_AGENT;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--host") host = argv[i + 1];
    if (option == "--agent") agent = argv[i + 1];
  }
  try {
    return orvi::bench::run(seconds, host, agent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvi-bench-host: %s\n", e.what());
    return 1;
  }
}
