#pragma once
// The whole agent as users run it: the real orvi-agent-helper streaming a changing screen to a
// stand-in relay that acknowledges every frame at once, so that the agent's own pacing (10
// frames a second) is the only limit. What it costs is read from /proc: user plus system
// time and minor page faults (fresh memory touched) of the process and of each thread.

#include <string>
#include <vector>

#include "bench/stream/busy_screen.h"
#include "bench/stream/proc_cpu.h"

namespace orvi::bench {

struct AgentRun {
  double seconds = 0.0;
  long frames = 0;
  double cpu_ms = 0.0;
  double minor_faults = 0.0;
  double mean_message_bytes = 0.0;
  std::vector<ThreadCpu> threads;  // busiest first

  double fps() const { return seconds > 0 ? frames / seconds : 0.0; }
  double cpu_ms_per_frame() const { return frames > 0 ? cpu_ms / frames : 0.0; }
};

// Starts the agent with DISPLAY = `display` and a fresh HOME, opens a control session, keeps
// `screen` changing 20 times a second and measures `seconds` of steady streaming (after the
// first frame and a short warm-up). Throws std::runtime_error when the agent does not connect
// or does not stream.
AgentRun run_agent_process(const std::string& agent_binary, const std::string& display,
                           BusyScreen& screen, double seconds);

}  // namespace orvi::bench
