#include "bench/stream/agent_process_run.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"

namespace orvi::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The frame number of a relay message, or -1 when it is not a frame. The agent writes frames
// by hand with the number first, so the common case needs no JSON parse of ~150 KB.
long frame_id_of(const std::string& message) {
  static constexpr std::string_view prefix = R"({"type":"frame","frameId":)";
  if (message.starts_with(prefix)) {
    long id = -1;
    const char* start = message.data() + prefix.size();
    std::from_chars(start, message.data() + message.size(), id);
    return id;
  }
  const auto j = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.value("type", "") != "frame") return -1;
  return j.value("frameId", -1L);
}

}  // namespace

AgentRun run_agent_process(const std::string& agent_binary, const std::string& display,
                           BusyScreen& screen, double seconds) {
  test::TempDir home;
  test::WsTestServer relay;
  test::ChildProcess agent(agent_binary, {"--nogui", "--server", relay.url()},
                           {{"HOME", home.path().string()}, {"DISPLAY", display}});
  if (!agent.wait_for_line("[agent] connected", 15000ms)) {
    throw std::runtime_error("the agent did not connect to the stand-in relay");
  }
  auto connection = relay.connection(0, 5s);
  if (!connection) throw std::runtime_error("the agent's connection did not reach the relay");

  std::atomic<long> frames{0};
  std::atomic<long> frame_bytes{0};
  std::jthread acknowledger([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto message = connection->next(100ms);
      if (!message) continue;
      const long id = frame_id_of(message->data);
      if (id < 0) continue;
      connection->send_text(R"({"type":"frame-ack","frameId":)" + std::to_string(id) + "}");
      frame_bytes += static_cast<long>(message->data.size());
      ++frames;
    }
  });
  // Faster than the agent's 10 frames a second, so that every grab sees new pixels.
  std::jthread painter = bench::keep_painting(screen, 50ms);
  connection->send_text(R"({"type":"control-request","sessionId":"b","controllerCount":1})");

  // Reading the agent's standard output while waiting keeps its pipe from filling up.
  auto drain_until = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!agent.next_line(std::max(left, 1ms))) std::this_thread::sleep_until(until);
    }
  };
  const auto first_deadline = Clock::now() + 15s;
  while (frames == 0 && Clock::now() < first_deadline) drain_until(Clock::now() + 20ms);
  if (frames == 0) throw std::runtime_error("the agent sent no frame within 15 s");
  drain_until(Clock::now() + 1s);  // past the first frames' one-time set-up

  const CpuSample cpu_before = read_cpu(agent.pid());
  const long frames_before = frames, bytes_before = frame_bytes;
  const auto start = Clock::now();
  drain_until(start +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  const CpuSample cpu_after = read_cpu(agent.pid());
  const long frames_after = frames, bytes_after = frame_bytes;
  const auto end = Clock::now();

  painter.request_stop();
  painter.join();
  acknowledger.request_stop();
  acknowledger.join();
  agent.signal(SIGINT);
  agent.wait(5000ms);  // the destructor kills it if it lingers

  AgentRun run;
  run.seconds = std::chrono::duration<double>(end - start).count();
  run.frames = frames_after - frames_before;
  run.cpu_ms = cpu_after.process.cpu_ms - cpu_before.process.cpu_ms;
  run.minor_faults = cpu_after.process.minor_faults - cpu_before.process.minor_faults;
  run.mean_message_bytes =
      run.frames > 0 ? static_cast<double>(bytes_after - bytes_before) / run.frames : 0.0;
  run.threads = thread_deltas(cpu_before, cpu_after);
  return run;
}

}  // namespace orvi::bench
