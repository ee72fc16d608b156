// Agent churn soak, run by hand:
//
//   build/bench/soak/orvi-soak-agent [--cycles 10000] [--transfers 1000] [--inputs 100000]
//                                    [--samples 40] [--frame-every 10]
//
// The real orvi-agent-helper (`--nogui`, on a private Xvfb, its HOME a fresh folder) against a
// stand-in relay that drives it through `--cycles` control-request / stop-control cycles. The
// inputs (taps) are spread over the cycles and sent while a session is open, each awaited by
// its input-result, and every `--frame-every`-th cycle stays open until a frame has come; the
// file transfers are spread over the cycles too, served by a local HTTP
// server, and three in four of them fail half way: the connection drops after half the bytes,
// the content does not match the announced SHA-256, or it is longer than the announced size.
// The agent's descriptors, threads and resident memory are sampled `--samples` times across
// the run; the slopes per 1,000 cycles must be flat, and the download folder must hold the
// saved files and nothing else.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "bench/soak/soak_common.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/xvfb.h"

using namespace orvi;
using namespace orvi::soak;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Options {
  long cycles = 10'000;
  long transfers = 1'000;
  long inputs = 100'000;
  int samples = 40;
  // Every n-th cycle stays open until a frame has come, so that capture starts and stops too.
  long frame_every = 10;
};

// The kinds of transfer, by transfer number modulo 4.
const char* const KINDS[] = {"whole", "dropped half way", "wrong sha256", "longer than announced"};

struct Driver {
  std::shared_ptr<test::WsTestServer::Connection> relay;
  long input_results = 0, inputs_failed = 0, frames = 0;
  std::map<std::string, std::string> transfer_outcome;  // transfer ID -> final status
  std::set<fs::path> saved;

  // Reads what the agent sends until `done` holds or `timeout` passes; acknowledges frames.
  bool pump(const std::function<bool()>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      auto m = relay->next(deadline - Clock::now());
      if (!m) return done();
      if (m->binary) continue;
      const Json j = Json::parse(m->data, nullptr, false);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      if (type == "frame") {
        ++frames;
        relay->send_text(Json{{"type", "frame-ack"}, {"frameId", j.value("frameId", 0L)}}.dump());
      } else if (type == "input-result") {
        ++input_results;
        if (!j.value("ok", false)) ++inputs_failed;
      } else if (type == "file-transfer-status" && j.value("status", "") != "downloading") {
        transfer_outcome[j.value("transferId", "")] = j.value("status", "");
        if (j.value("status", "") == "saved") saved.insert(fs::path(j.value("path", "")));
      }
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cycles") == 0) o.cycles = std::max(1L, std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--transfers") == 0) o.transfers = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--inputs") == 0) o.inputs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--samples") == 0) o.samples = std::max(2, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--frame-every") == 0)
      o.frame_every = std::max(1L, std::atol(argv[i + 1]));
  }
  raise_fd_limit();
  const auto t_run = Clock::now();
  // A small screen keeps the frames (kept by the stand-in relay) small.
  test::Xvfb xvfb("320x240x24");
  test::TempDir home;
  test::WsTestServer ws;
  test::HttpTestServer files;
  test::ChildProcess agent(ORVI_AGENT_BINARY, {"--nogui", "--server", ws.url()},
                           {{"HOME", home.path().string()}, {"DISPLAY", xvfb.display()}});
  LineTail lines(agent);
  Driver d;
  d.relay = ws.connection(0, 20s);
  if (!d.relay || !lines.wait_for("[agent] connected", 5s)) {
    std::fprintf(stderr, "the agent did not connect to the stand-in relay\n");
    return 1;
  }
  d.relay->send_text(R"({"type":"hello","deviceId":"SOAK-0001"})");
  const fs::path downloads = home.path() / "Downloads" / "ORVI-Farsee";
  d.pump([] { return false; }, 500ms);
  const ProcSample before = sample_process(agent.pid());

  std::vector<double> at_cycle, fds, threads, rss;
  ProcSample first{}, last{};
  long inputs_sent = 0, transfers_sent = 0, stalls = 0, frameless = 0;
  const long sample_every = std::max(1L, o.cycles / o.samples);
  std::printf("orvi-agent-helper: %ld control cycles, %ld file transfers, %ld inputs\n", o.cycles,
              o.transfers, o.inputs);
  for (long cycle = 0; cycle < o.cycles; ++cycle) {
    const std::string session = "s" + std::to_string(cycle);
    d.relay->send_text(
        Json{{"type", "control-request"}, {"sessionId", session}, {"controllerCount", 1}}.dump());
    // This cycle's share of the inputs and of the transfers.
    const long inputs_due = o.inputs * (cycle + 1) / o.cycles - inputs_sent;
    for (long i = 0; i < inputs_due; ++i, ++inputs_sent) {
      d.relay->send_text(Json{{"type", "input"},
                              {"sessionId", session},
                              {"inputId", std::to_string(inputs_sent)},
                              {"action", "tap"},
                              {"x", 10 + inputs_sent % 300},
                              {"y", 10 + inputs_sent % 200}}
                             .dump());
    }
    const long transfers_due = o.transfers * (cycle + 1) / o.cycles - transfers_sent;
    std::vector<std::string> waiting;
    for (long t = 0; t < transfers_due; ++t, ++transfers_sent) {
      const std::string id = "t" + std::to_string(transfers_sent);
      const std::string content = test::pattern(transfers_sent, 4096 + transfers_sent % 4096);
      test::HttpReply reply{.body = content};
      std::uint64_t size = content.size();
      std::string sha = test::sha256_hex(content);
      switch (transfers_sent % 4) {
        case 1:  // the server promises it all and closes after half
          reply.body = content.substr(0, content.size() / 2);
          reply.announced_length = content.size();
          break;
        case 2:
          sha = test::sha256_hex(content + "x");
          break;
        case 3:
          size = content.size() / 2;
          break;
      }
      files.serve("/" + id, reply);
      d.relay->send_text(Json{{"type", "file-transfer"},
                              {"transferId", id},
                              {"fileName", "soak " + std::to_string(transfers_sent) + ".bin"},
                              {"size", size},
                              {"sha256", sha},
                              {"url", files.url("/" + id)}}
                             .dump());
      waiting.push_back(id);
    }
    const long results_expected = inputs_sent;
    if (!d.pump(
            [&] {
              return d.input_results >= results_expected &&
                     std::all_of(waiting.begin(), waiting.end(),
                                 [&](const auto& id) { return d.transfer_outcome.contains(id); });
            },
            30s)) {
      ++stalls;
    }
    if (cycle % o.frame_every == 0) {
      const long frames_before = d.frames;
      if (!d.pump([&] { return d.frames > frames_before; }, 10s)) ++frameless;
    }
    d.relay->send_text(
        Json{{"type", "stop-control"}, {"sessionId", session}, {"controllerCount", 0}}.dump());
    if (cycle % 256 == 0) lines.clear();
    if ((cycle + 1) % sample_every == 0 || cycle == 0 || cycle + 1 == o.cycles) {
      // The capture worker of the session just stopped ends on its own time: a sample is
      // taken once the threads are back to the count before any session and descriptors and
      // threads have held still for 100 ms (or after 3 s, when they never are).
      ProcSample prev = sample_process(agent.pid());
      for (int still = 0, tries = 0; (still < 4 || last.threads > before.threads) && tries < 120;
           ++tries) {
        d.pump([] { return false; }, 25ms);
        last = sample_process(agent.pid());
        still = last.fds == prev.fds && last.threads == prev.threads ? still + 1 : 0;
        prev = last;
      }
      if (cycle == 0) first = last;
      at_cycle.push_back(static_cast<double>(cycle + 1));
      fds.push_back(static_cast<double>(last.fds));
      threads.push_back(static_cast<double>(last.threads));
      rss.push_back(static_cast<double>(last.rss_kib));
      std::printf("cycle %6ld: %s, %ld inputs answered, %zu transfers ended\n", cycle + 1,
                  describe(last).c_str(), d.input_results, d.transfer_outcome.size());
      std::fflush(stdout);
    }
  }

  std::map<std::string, int> outcomes;
  for (long t = 0; t < transfers_sent; ++t) {
    const auto it = d.transfer_outcome.find("t" + std::to_string(t));
    ++outcomes[std::string(KINDS[t % 4]) + " -> " +
               (it == d.transfer_outcome.end() ? "no final status" : it->second)];
  }
  std::vector<std::string> strays;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(downloads, ec)) {
    if (!d.saved.contains(e.path())) strays.push_back(e.path().filename().string());
  }
  const double run_s = std::chrono::duration<double>(Clock::now() - t_run).count();
  // Slopes from the second half of the run only would hide a slow leak less well than the
  // whole run hides the warm-up; both are shown.
  const std::size_t half = at_cycle.size() / 2;
  auto tail = [&](const std::vector<double>& v) {
    return std::vector<double>(v.begin() + static_cast<long>(half), v.end());
  };
  const double k = 1000.0;
  std::printf(
      "\nrun %.0f s; %ld cycles, %ld inputs (%ld answered, %ld failed), %ld frames (%ld of "
      "%ld cycles that waited for one got none), %ld cycles that waited over 30 s\n",
      run_s, o.cycles, inputs_sent, d.input_results, d.inputs_failed, d.frames, frameless,
      (o.cycles + o.frame_every - 1) / o.frame_every, stalls);
  for (const auto& [what, n] : outcomes) std::printf("  transfer %-40s %d\n", what.c_str(), n);
  std::printf("before any session: %s\nfirst sample: %s\nlast sample:  %s\n",
              describe(before).c_str(), describe(first).c_str(), describe(last).c_str());
  std::printf("slope per 1,000 cycles   whole run   second half\n");
  std::printf("  descriptors          %10.3f   %10.3f\n", slope(at_cycle, fds) * k,
              slope(tail(at_cycle), tail(fds)) * k);
  std::printf("  threads              %10.3f   %10.3f\n", slope(at_cycle, threads) * k,
              slope(tail(at_cycle), tail(threads)) * k);
  std::printf("  RSS KiB              %10.1f   %10.1f\n", slope(at_cycle, rss) * k,
              slope(tail(at_cycle), tail(rss)) * k);
  std::printf("download folder: %zu saved files, %zu other entries\n", d.saved.size(),
              strays.size());
  for (std::size_t i = 0; i < strays.size() && i < 10; ++i)
    std::printf("  left: %s\n", strays[i].c_str());
  const bool flat = first.fds == last.fds && first.threads == last.threads;
  std::printf("%s descriptors %ld -> %ld, threads %ld -> %ld\n", flat ? "PASS" : "MISS", first.fds,
              last.fds, first.threads, last.threads);
  const double rss_slope = slope(tail(at_cycle), tail(rss)) * k;
  std::printf("%s RSS slope over the second half %.1f KiB per 1,000 cycles (flat: under 64)\n",
              rss_slope < 64 ? "PASS" : "MISS", rss_slope);
  std::printf("%s no temporary file left\n", strays.empty() ? "PASS" : "MISS");
  std::printf("%s every input answered, every transfer ended, every awaited frame came\n",
              d.input_results == inputs_sent && stalls == 0 && frameless == 0 ? "PASS" : "MISS");
  return 0;
}
