// How the agent streams over a slow uplink, run by hand:
//
//   build/bench/uplink/orvi-bench-uplink [--rates 256,1000] [--seconds 60] [--agent PATH]
//
// For each rate (kbit/s) the real orvi-agent-helper streams a 1920x1080 Xvfb whose every pixel
// changes 20 times a second, through a proxy of ours that lets its uplink through at that rate,
// to a stand-in relay that acknowledges every frame on arrival. A tap goes to the agent every
// 5 seconds. It prints frames a second, the age of each frame on arrival (from the frame's
// own timestamp), how long each tap's input-result took, and the agent's resident memory
// over the run. See bench/README.md for the targets.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream/busy_screen.h"
#include "bench/uplink/throttled_proxy.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/xvfb.h"

namespace orvi::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr double kInputEverySeconds = 5.0;

struct Options {
  std::vector<double> rates_kbit{256, 1000};
  double seconds = 60.0;
  std::string agent_binary = ORVI_AGENT_BINARY;
};

struct Run {
  double kbit = 0;
  double seconds = 0;
  long frames = 0;
  double frame_bytes = 0;  // all frames of the window
  std::vector<double> ages_s;
  std::vector<double> input_s;
  int inputs_sent = 0;
  std::vector<double> rss_mb;  // one a second
};

double system_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0.0;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  if (to <= from) return 0.0;
  return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

Run run_at(const Options& options, double kbit, const std::string& display, BusyScreen& screen) {
  test::TempDir home;
  test::WsTestServer relay;
  ThrottledProxy proxy(relay.port(), kbit * 1000.0);
  test::ChildProcess agent(
      options.agent_binary,
      {"--nogui", "--server", "http://127.0.0.1:" + std::to_string(proxy.port())},
      {{"HOME", home.path().string()}, {"DISPLAY", display}});
  if (!agent.wait_for_line("[agent] connected", 15000ms)) {
    throw std::runtime_error("the agent did not connect through the proxy");
  }
  auto connection = relay.connection(0, 5s);
  if (!connection) throw std::runtime_error("the agent's connection did not reach the relay");

  std::mutex mutex;
  bool measuring = false;
  Run run;
  run.kbit = kbit;
  std::map<std::string, Clock::time_point> inputs_sent;
  std::atomic<long> frames_seen{0};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto message = connection->next(100ms);
      if (!message) continue;
      const json j = json::parse(message->data, nullptr, false);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      if (type == "frame") {
        const double age_s = (system_ms() - j.value("timestamp", 0.0)) / 1000.0;
        connection->send_text(json{{"type", "frame-ack"}, {"frameId", j["frameId"]}}.dump());
        ++frames_seen;
        std::lock_guard lock(mutex);
        if (!measuring) continue;
        ++run.frames;
        run.frame_bytes += static_cast<double>(message->data.size());
        run.ages_s.push_back(age_s);
      } else if (type == "input-result") {
        std::lock_guard lock(mutex);
        const auto sent = inputs_sent.find(j.value("inputId", ""));
        if (sent == inputs_sent.end()) continue;
        run.input_s.push_back(std::chrono::duration<double>(message->at - sent->second).count());
      }
    }
  });
  std::jthread painter = bench::keep_painting(screen, 50ms);
  connection->send_text(R"({"type":"control-request","sessionId":"b","controllerCount":1})");

  // Reading the agent's standard output while waiting keeps its pipe from filling up.
  auto drain_until = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!agent.next_line(std::max(left, 1ms))) std::this_thread::sleep_until(until);
    }
  };
  const auto first_deadline = Clock::now() + 60s;
  while (frames_seen == 0 && Clock::now() < first_deadline) drain_until(Clock::now() + 50ms);
  if (frames_seen == 0) throw std::runtime_error("the agent sent no frame within 60 s");

  const auto start = Clock::now();
  {
    std::lock_guard lock(mutex);
    measuring = true;
  }
  const int total_seconds = static_cast<int>(options.seconds);
  for (int second = 0; second < total_seconds; ++second) {
    run.rss_mb.push_back(rss_mb(agent.pid()));
    // Halfway through each input period, so that taps land at different points of a frame.
    if (second % static_cast<int>(kInputEverySeconds) == 2) {
      const std::string id = "tap" + std::to_string(run.inputs_sent++);
      {
        std::lock_guard lock(mutex);
        inputs_sent[id] = Clock::now();
      }
      connection->send_text(json{
          {"type", "input"},
          {"action", "tap"},
          {"x", 5 + second},
          {"y", 5},
          {"sessionId", "b"},
          {"inputId", id}}.dump());
    }
    drain_until(start + std::chrono::seconds(second + 1));
  }
  run.rss_mb.push_back(rss_mb(agent.pid()));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  {
    std::lock_guard lock(mutex);
    measuring = false;
  }
  painter.request_stop();
  painter.join();
  reader.request_stop();
  reader.join();
  agent.signal(SIGINT);
  agent.wait(5000ms);
  return run;
}

bool print(const Run& r) {
  const double mean_frame = r.frames > 0 ? r.frame_bytes / r.frames : 0.0;
  const double link_bytes_per_s = r.kbit * 1000.0 / 8.0;
  const double frame_on_link_s = mean_frame / link_bytes_per_s;
  const std::size_t third = r.ages_s.size() / 3;
  std::printf("\nuplink %.0f kbit/s, %.0f s\n", r.kbit, r.seconds);
  std::printf("  frames             %ld (%.2f a second), mean %.1f KB = %.2f s on the link\n",
              r.frames, r.frames / r.seconds, mean_frame / 1000.0, frame_on_link_s);
  std::printf(
      "  frame age s        p50 %.2f  p95 %.2f  max %.2f  (first third %.2f, last third %.2f)\n",
      quantile(r.ages_s, 0.5), quantile(r.ages_s, 0.95), quantile(r.ages_s, 1.0),
      mean(r.ages_s, 0, third), mean(r.ages_s, r.ages_s.size() - third, r.ages_s.size()));
  std::printf("  input-result s     %zu of %d  p50 %.2f  max %.2f\n", r.input_s.size(),
              r.inputs_sent, quantile(r.input_s, 0.5), quantile(r.input_s, 1.0));
  const double rss_first = r.rss_mb.empty() ? 0 : r.rss_mb.front();
  const double rss_last = r.rss_mb.empty() ? 0 : r.rss_mb.back();
  const double rss_max = r.rss_mb.empty() ? 0 : *std::max_element(r.rss_mb.begin(), r.rss_mb.end());
  std::printf("  agent RSS MB       start %.1f  max %.1f  end %.1f\n", rss_first, rss_max,
              rss_last);

  // Targets: memory flat; a frame never older than two frames on the link plus a second (the
  // one being written, the one grabbed meanwhile, the kernel's and the proxy's few kilobytes);
  // every tap answered within one frame's time on the link plus half a second.
  const bool memory_flat = rss_max - rss_first < 10.0;
  const bool age_bounded = quantile(r.ages_s, 1.0) <= 2 * frame_on_link_s + 1.0;
  const bool inputs_fast = static_cast<int>(r.input_s.size()) == r.inputs_sent &&
                           quantile(r.input_s, 1.0) <= frame_on_link_s + 0.5;
  std::printf("  %s memory flat (max - start < 10 MB)\n", memory_flat ? "PASS" : "MISS");
  std::printf("  %s newest frame's age <= 2 frames on the link + 1 s (%.2f s)\n",
              age_bounded ? "PASS" : "MISS", 2 * frame_on_link_s + 1.0);
  std::printf("  %s every input-result within 1 frame on the link + 0.5 s (%.2f s)\n",
              inputs_fast ? "PASS" : "MISS", frame_on_link_s + 0.5);
  return memory_flat && age_bounded && inputs_fast;
}

}  // namespace
}  // namespace orvi::bench

int main(int argc, char** argv) {
  orvi::bench::Options options;
  CLI::App app{"The agent's stream over a slow uplink: frame rate, frame age, reply time, memory"};
  app.add_option("--rates", options.rates_kbit, "Uplink rates in kbit/s")->delimiter(',');
  app.add_option("--seconds", options.seconds, "Measured seconds per rate")
      ->check(CLI::PositiveNumber);
  app.add_option("--agent", options.agent_binary, "The agent program");
  CLI11_PARSE(app, argc, argv);
  try {
    orvi::test::Xvfb x("1920x1080x24");
    orvi::bench::BusyScreen screen(x.display());
    bool all = true;
    for (double kbit : options.rates_kbit) {
      all = orvi::bench::print(orvi::bench::run_at(options, kbit, x.display(), screen)) && all;
    }
    return all ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
