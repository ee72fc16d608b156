// Receiving a pushed file of the largest allowed size (100 MiB) from a loopback HTTP server:
//
//   1. plain `curl` fetching it to /dev/null: what the machine and the server allow;
//   2. the real orvi-agent-helper receiving it through a stand-in relay: `file-transfer` sent,
//      the time until its "saved" status arrives (download, SHA-256, write, rename);
//   3. the agent's resident memory, sampled from /proc while it downloads, against its idle
//      size on the same connection just before.
//
// Targets: agent throughput at least 0.8 times curl's; peak memory less than 20 MiB above idle.
// Runs by hand, never under ctest. Options: --runs N (default 5; the best run of each counts),
// --agent PATH.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"

namespace orvi::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::uint64_t kFileBytes = 104857600;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 once the process is gone.
long proc_status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The curl program on the PATH; the child-process helper does not search it.
std::string curl_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "curl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  throw std::runtime_error("the curl program is missing (Debian package: curl)");
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a running process in seconds.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  long idle_kib = 0;
  long peak_kib = 0;
};

Run curl_run(const std::string& curl, const std::string& url, const std::string& into) {
  const double cpu_before = children_cpu_seconds();
  const auto start = Clock::now();
  const auto result = test::run_process(curl, {"-sS", "-o", into, url});
  Run run;
  run.seconds = seconds_since(start);
  run.cpu_seconds = children_cpu_seconds() - cpu_before;
  if (result.exit_code != 0) throw std::runtime_error("curl failed: " + result.err);
  return run;
}

class AgentUnderTest {
 public:
  explicit AgentUnderTest(const std::string& binary)
      : agent_(binary, {"--nogui", "--server", relay_.url()},
               {{"HOME", home_.path().string()}, {"DISPLAY", std::nullopt}}) {
    if (!agent_.wait_for_line("[agent] connected", 15000ms)) {
      throw std::runtime_error("the agent did not connect to the stand-in relay");
    }
    connection_ = relay_.connection(0, 5s);
    if (!connection_) throw std::runtime_error("the agent's connection did not reach the relay");
    // Reading the agent's standard output keeps its pipe from filling up.
    drainer_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) agent_.next_line(100ms);
    });
  }
  ~AgentUnderTest() {
    drainer_.request_stop();
    drainer_.join();
    agent_.signal(SIGINT);
    agent_.wait(5000ms);
  }

  int pid() const { return agent_.pid(); }

  Run receive(const std::string& id, const std::string& url, const std::string& sha256) {
    Run run;
    // Idle: the connected agent before the transfer, a few samples apart.
    for (int i = 0; i < 5; ++i) {
      run.idle_kib = std::max(run.idle_kib, proc_status_kib(pid(), "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
    std::atomic<bool> done{false};
    std::atomic<long> peak{run.idle_kib};
    std::jthread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), proc_status_kib(pid(), "VmRSS"));
        std::this_thread::sleep_for(2ms);
      }
    });

    const json message = {{"type", "file-transfer"}, {"transferId", id}, {"fileName", "big.bin"},
                          {"size", kFileBytes},      {"sha256", sha256}, {"url", url}};
    const double cpu_before = process_cpu_seconds(pid());
    const auto start = Clock::now();
    connection_->send_text(message.dump());
    for (;;) {
      const auto m = connection_->next(120s);
      if (!m) throw std::runtime_error("no final status within 120 s");
      const json status = json::parse(m->data);
      if (status["type"] != "file-transfer-status" || status["transferId"] != id) continue;
      if (status["status"] == "downloading") continue;
      if (status["status"] != "saved") throw std::runtime_error("transfer failed: " + m->data);
      run.seconds = std::chrono::duration<double>(m->at - start).count();
      fs::remove(status["path"].get<std::string>());
      break;
    }
    run.cpu_seconds = process_cpu_seconds(pid()) - cpu_before;
    done = true;
    sampler.join();
    run.peak_kib = peak;
    return run;
  }

  long hwm_kib() const { return proc_status_kib(pid(), "VmHWM"); }

 private:
  test::TempDir home_;
  test::WsTestServer relay_;
  test::ChildProcess agent_;
  std::shared_ptr<test::WsTestServer::Connection> connection_;
  std::jthread drainer_;
};

int run(int argc, char** argv) {
  int runs = 5;
  std::string agent_binary = ORVI_AGENT_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") {
      runs = std::max(1, std::stoi(argv[i + 1]));
    } else if (option == "--agent") {
      agent_binary = argv[i + 1];
    } else {
      std::cerr << "usage: orvi-bench-download [--runs N] [--agent PATH]\n";
      return 2;
    }
  }

  test::HttpTestServer server;
  server.serve("/big.bin", {.pattern_bytes = kFileBytes});
  const std::string url = server.url("/big.bin");
  std::printf("file: %.0f MiB from %s, %d runs of each, alternating\n", kFileBytes / kMiB,
              url.c_str(), runs);
  const std::string sha256 = test::pattern_sha256(kFileBytes);
  const std::string curl = curl_program();

  AgentUnderTest agent(agent_binary);
  // For context: curl saving the file too, which is part of the agent's work (the digest is the
  // other part).
  test::TempDir scratch;
  const std::string curl_file = (scratch / "big.bin").string();
  std::vector<Run> curl_runs, curl_file_runs, agent_runs;
  // Alternating, so that both see the same load of a shared machine.
  for (int i = 0; i < runs; ++i) {
    curl_runs.push_back(curl_run(curl, url, "/dev/null"));
    curl_file_runs.push_back(curl_run(curl, url, curl_file));
    fs::remove(curl_file);
    agent_runs.push_back(agent.receive("bench-" + std::to_string(i), url, sha256));
    const Run& c = curl_runs.back();
    const Run& a = agent_runs.back();
    std::printf(
        "  run %d: curl %.3f s (cpu %.2f s)   agent %.3f s (cpu %.2f s, idle %.1f MiB, "
        "peak %.1f MiB)\n",
        i + 1, c.seconds, c.cpu_seconds, a.seconds, a.cpu_seconds, a.idle_kib / 1024.0,
        a.peak_kib / 1024.0);
  }

  const auto best = [](const std::vector<Run>& r) {
    return std::min_element(r.begin(), r.end(),
                            [](const Run& a, const Run& b) { return a.seconds < b.seconds; })
        ->seconds;
  };
  const auto median = [](std::vector<Run> r) {
    std::sort(r.begin(), r.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return r[r.size() / 2].seconds;
  };
  const auto mean_cpu = [](const std::vector<Run>& r) {
    double sum = 0;
    for (const auto& x : r) sum += x.cpu_seconds;
    return sum / static_cast<double>(r.size());
  };
  long idle_kib = agent_runs.front().idle_kib, peak_kib = 0, growth_kib = 0;
  for (const auto& a : agent_runs) {
    peak_kib = std::max(peak_kib, a.peak_kib);
    growth_kib = std::max(growth_kib, a.peak_kib - a.idle_kib);
  }

  const double mib = kFileBytes / kMiB;
  const double ratio = best(curl_runs) / best(agent_runs);
  const double growth_mib = growth_kib / 1024.0;
  std::printf("\nthroughput             best           median        cpu per run\n");
  std::printf("  curl -> /dev/null  %7.1f MiB/s  %7.1f MiB/s  %.2f s\n", mib / best(curl_runs),
              mib / median(curl_runs), mean_cpu(curl_runs));
  std::printf("  curl -> file       %7.1f MiB/s  %7.1f MiB/s  %.2f s\n", mib / best(curl_file_runs),
              mib / median(curl_file_runs), mean_cpu(curl_file_runs));
  std::printf("  agent, saved file  %7.1f MiB/s  %7.1f MiB/s  %.2f s\n", mib / best(agent_runs),
              mib / median(agent_runs), mean_cpu(agent_runs));
  std::printf("  agent / curl       %7.2f        %7.2f        target >= 0.80 (best)  %s\n", ratio,
              median(curl_runs) / median(agent_runs), ratio >= 0.8 ? "MET" : "MISSED");
  std::printf("memory of the agent process\n");
  std::printf("  idle VmRSS              %7.1f MiB\n", idle_kib / 1024.0);
  std::printf("  peak VmRSS (sampled)    %7.1f MiB\n", peak_kib / 1024.0);
  std::printf("  VmHWM at the end        %7.1f MiB\n", agent.hwm_kib() / 1024.0);
  std::printf("  growth while receiving  %7.1f MiB   target < 20  %s\n", growth_mib,
              growth_mib < 20.0 ? "MET" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace orvi::bench

int main(int argc, char** argv) {
  try {
    return orvi::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orvi-bench-download: " << e.what() << "\n";
    return 1;
  }
}
