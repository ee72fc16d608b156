// What one relay frame costs the agent, run by hand:
//
//   build/bench/stream/orvi-bench-frames [--frames 300] [--agent-seconds 10]
//
// On a private 1920x1080 Xvfb whose every pixel changes before each grab, it times
//   1. the agent's own code path, stage by stage (monitor list, XShm grab, scale to 1280x720,
//      JPEG, Base64, frame JSON): wall time, thread CPU time, and the wall time of the samples
//      in which neither this thread nor the X server waited for a CPU;
//   2. the bare library calls the same stages rest on, on preallocated buffers, interleaved
//      frame by frame with 1 on the same pixels, so the two see the same load;
//   3. a grab without shared memory, the fallback's cost;
//   4. the real orvi-agent-helper process streaming to a stand-in relay at its 10 frames a
//      second, with its CPU time per frame from /proc.
// See bench/README.md for what each figure means.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/core/outbound_messages.h"
#include "agent/platform/platform.h"
#include "agent/stream/frame_encoder.h"
#include "bench/stream/agent_process_run.h"
#include "bench/stream/bare_pipeline.h"
#include "bench/stream/busy_screen.h"
#include "bench/stream/sample_stats.h"
#include "tests/support/xvfb.h"

namespace orvi::bench {
namespace {

constexpr double kRatioTarget = 1.2;
constexpr double kProcessCpuTargetMs = 5.0;

struct Options {
  int frames = 300;
  int warmup_frames = 10;
  int plain_frames = 20;
  double agent_seconds = 10.0;
  std::string agent_binary = ORVI_AGENT_BINARY;
};

struct AgentPathSamples {
  StageSamples areas{"list_areas + primary_area"};
  StageSamples grab{"grab (XShm)"};
  StageSamples scale{"resize_for_wire"};
  StageSamples jpeg{"encode_jpeg_bytes q45"};
  StageSamples base64{"base64_encode"};
  StageSamples json{"frame_message"};
  StageSamples total{"total"};
};

struct BareSamples {
  StageSamples grab{"XShmGetImage"};
  StageSamples scale{"libyuv::ARGBScale"};
  StageSamples jpeg{"tjCompress2 q45"};
  StageSamples base64{"EVP_EncodeBlock"};
};

// A process this one started, by its command name.
int child_pid(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, then the parent's id.
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && stat.substr(open + 1, close - open - 1) == name) {
      return std::stoi(pid);
    }
  }
  throw std::runtime_error("no child process named " + name);
}

// Fewer quiet samples than this leave a quiet median to chance.
constexpr std::size_t kMinQuietSamples = 30;

void print_header(const char* title) {
  std::printf("\n%-30s %9s %8s %14s %10s\n", title, "median ms", "p95 ms", "quiet med ms",
              "CPU med ms");
}

void print_row(const std::string& name, double median, double p95, const std::string& quiet,
               double cpu) {
  std::printf("  %-28s %9.2f %8.2f %14s %10.2f\n", name.c_str(), median, p95, quiet.c_str(), cpu);
}

void print_row(const StageSamples& s) {
  char quiet[32];
  if (s.quiet().size() >= kMinQuietSamples) {
    std::snprintf(quiet, sizeof quiet, "%.2f %3.0f%%", s.quiet_median(), 100 * s.quiet_share());
  } else {
    std::snprintf(quiet, sizeof quiet, "- %3.0f%%", 100 * s.quiet_share());
  }
  print_row(s.name, s.median(), s.p95(), quiet, s.cpu_median());
}

std::string quiet_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f     ", ms);
  return text;
}

struct Sums {
  double median = 0, p95 = 0, quiet = 0, cpu = 0;
  void add(const StageSamples& s) {
    median += s.median();
    p95 += s.p95();
    quiet += s.quiet_median();
    cpu += s.cpu_median();
  }
};

struct InProcess {
  AgentPathSamples agent;
  BareSamples bare;
  StageSamples plain{"XGetImage (no shm)"};
  std::size_t identical_jpegs = 0;
  double mean_jpeg_bytes = 0;
  double mean_message_bytes = 0;
};

// Figures 1 to 3 on the screen of `display`, which `screen` keeps changing.
InProcess measure_in_process(const Options& options, const std::string& display,
                             BusyScreen& screen) {
  const SchedulerWaits waits(child_pid("Xvfb"));
  // The agent's objects, made the way its capture worker makes them.
  const auto platform = make_native_platform();
  const auto grab_context = platform->open_screen();
  FrameEncoder encoder;
  const CaptureArea first = primary_area(grab_context->list_areas());
  const Size wire = wire_size(first.width, first.height);
  BarePipeline bare(display, first.width, first.height, wire.width, wire.height);

  InProcess result;
  AgentPathSamples warmup_agent;
  BareSamples warmup_bare;
  std::size_t jpeg_bytes = 0, message_bytes = 0;
  std::int64_t frame_id = 0;
  for (int n = 0; n < options.warmup_frames + options.frames; ++n) {
    const bool keep = n >= options.warmup_frames;
    AgentPathSamples& a = keep ? result.agent : warmup_agent;
    BareSamples& b = keep ? result.bare : warmup_bare;
    screen.paint(n);

    std::string_view agent_jpeg;
    auto agent_path = [&] {
      StageClock clock(waits);
      const CaptureArea area = primary_area(grab_context->list_areas());
      clock.record(a.areas);
      const ImageView image = grab_context->grab(area);
      clock.record(a.grab);
      const ImageView scaled = encoder.resize_for_wire(image, MAX_SIDE);
      clock.record(a.scale);
      agent_jpeg = encoder.encode_jpeg_bytes(scaled, JPEG_QUALITY);
      clock.record(a.jpeg);
      const std::string base64 = base64_encode(agent_jpeg);
      clock.record(a.base64);
      const std::string message =
          frame_message(++frame_id, base64, scaled.width, scaled.height, unix_time_ms());
      clock.record(a.json);
      clock.record_total(a.total);
      message_bytes += keep ? message.size() : 0;
    };
    auto bare_path = [&] {
      StageClock clock(waits);
      bare.grab_shm();
      clock.record(b.grab);
      bare.scale();
      clock.record(b.scale);
      bare.jpeg(JPEG_QUALITY);
      clock.record(b.jpeg);
      bare.base64();
      clock.record(b.base64);
    };
    // Alternating which goes first keeps cache and scheduler effects off one side.
    if (n % 2 == 0) {
      agent_path();
      bare_path();
    } else {
      bare_path();
      agent_path();
    }
    if (!keep) continue;
    result.identical_jpegs += agent_jpeg == bare.jpeg_bytes();
    jpeg_bytes += agent_jpeg.size();
  }
  result.mean_jpeg_bytes = static_cast<double>(jpeg_bytes) / options.frames;
  result.mean_message_bytes = static_cast<double>(message_bytes) / options.frames;

  for (int n = 0; n < options.plain_frames; ++n) {
    screen.paint(n);
    StageClock clock(waits);
    bare.grab_plain();
    clock.record(result.plain);
  }
  return result;
}

struct Ratio {
  double value = 0;
  bool quiet = false;  // from unpreempted samples; else from the medians of all frames
};

// Prints figures 1 to 3 and returns the agent / bare ratio the verdict goes by.
Ratio print_in_process(const InProcess& r, int frames) {
  const auto& a = r.agent;
  const auto& b = r.bare;
  print_header("Agent code path, per frame");
  Sums agent_sum;
  for (const auto* s : {&a.areas, &a.grab, &a.scale, &a.jpeg, &a.base64, &a.json}) {
    print_row(*s);
    agent_sum.add(*s);
  }
  print_row("sum of stages", agent_sum.median, agent_sum.p95, quiet_text(agent_sum.quiet),
            agent_sum.cpu);
  print_row(a.total);
  print_header("Bare library calls, per frame");
  Sums bare_sum;
  for (const auto* s : {&b.grab, &b.scale, &b.jpeg, &b.base64}) {
    print_row(*s);
    bare_sum.add(*s);
  }
  print_row("sum", bare_sum.median, bare_sum.p95, quiet_text(bare_sum.quiet), bare_sum.cpu);
  print_header("Without shared memory");
  print_row(r.plain);
  std::printf(
      "\n(quiet: samples in which neither this thread nor the X server waited for a CPU, and "
      "their\n share of all samples)\n");
  std::printf(
      "JPEG %.1f KB, frame message %.1f KB on average; agent and bare JPEGs "
      "byte-identical in %zu of %d frames\n",
      r.mean_jpeg_bytes / 1024, r.mean_message_bytes / 1024, r.identical_jpegs, frames);

  // Whole frames are rarely spared by the scheduler on a loaded machine, single stages often
  // are; so the quiet comparison adds stage medians on both sides.
  const double ratio_quiet = agent_sum.quiet / bare_sum.quiet;
  const double ratio_all = a.total.median() / bare_sum.median;
  const double ratio_cpu = a.total.cpu_median() / bare_sum.cpu;
  std::printf(
      "Agent / bare: %.2f quiet stage medians, %.2f total median of all frames, "
      "%.2f thread CPU\n",
      ratio_quiet, ratio_all, ratio_cpu);
  bool quiet_enough = true;
  for (const auto* s : {&a.areas, &a.grab, &a.scale, &a.jpeg, &a.base64, &a.json, &b.grab, &b.scale,
                        &b.jpeg, &b.base64}) {
    quiet_enough = quiet_enough && s->quiet().size() >= kMinQuietSamples;
  }
  return quiet_enough ? Ratio{ratio_quiet, true} : Ratio{ratio_all, false};
}

void print_process(const AgentRun& run) {
  const double n = run.frames;
  std::printf("  %-28s %9ld in %.1f s = %.2f fps\n", "frames acknowledged", run.frames, run.seconds,
              run.fps());
  std::printf("  %-28s %9.2f\n", "CPU ms per frame (process)", run.cpu_ms_per_frame());
  std::printf("  %-28s %9.1f\n", "minor faults per frame", run.minor_faults / n);
  std::printf("  %-28s %9.1f\n", "frame message KB", run.mean_message_bytes / 1024);
  for (const auto& t : run.threads) {
    if (t.cpu_ms <= 0 && t.minor_faults <= 0) continue;
    std::printf("    thread %-19s %9.2f ms, %5.1f minor faults per frame\n", t.name.c_str(),
                t.cpu_ms / n, t.minor_faults / n);
  }
}

int run(const Options& options) {
  std::printf("ORVI Farsee frame pipeline bench: 1920x1080 -> 1280x720, JPEG q%d, %d frames\n",
              JPEG_QUALITY, options.frames);
  std::printf("load average %s at start\n", load_average().c_str());

  test::Xvfb x("1920x1080x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  BusyScreen screen(x.display());

  const Ratio ratio =
      print_in_process(measure_in_process(options, x.display(), screen), options.frames);

  std::optional<AgentRun> process;
  if (options.agent_seconds > 0) {
    std::printf("\nReal agent process, %.0f s streaming a changing screen (10 fps pacing)\n",
                options.agent_seconds);
    std::fflush(stdout);
    try {
      process = run_agent_process(options.agent_binary, x.display(), screen, options.agent_seconds);
      print_process(*process);
    } catch (const std::exception& e) {
      std::printf("  failed: %s\n", e.what());
    }
  }

  std::printf("\nVerdicts\n");
  std::printf("  %s  agent code path %.2fx the bare library calls, %s (target <= %.2fx)\n",
              ratio.value <= kRatioTarget ? "PASS" : "MISS", ratio.value,
              ratio.quiet ? "quiet stage medians" : "all frames, too few quiet samples",
              kRatioTarget);
  if (options.agent_seconds <= 0) {
    std::printf("  SKIP  agent process CPU per frame (--agent-seconds 0)\n");
  } else if (!process || process->frames == 0) {
    std::printf("  FAIL  agent process CPU per frame: no frames measured\n");
  } else {
    const double per_frame = process->cpu_ms_per_frame();
    std::printf("  %s  agent process %.2f ms CPU per frame at %.1f fps (target <= %.1f ms)\n",
                per_frame <= kProcessCpuTargetMs ? "PASS" : "MISS", per_frame, process->fps(),
                kProcessCpuTargetMs);
  }
  std::printf("load average %s at the end\n", load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace orvi::bench

int main(int argc, char** argv) {
  orvi::bench::Options options;
  CLI::App app{"Times the agent's per-frame pipeline against the bare library calls"};
  app.add_option("--frames", options.frames, "Frames timed in process")->check(CLI::PositiveNumber);
  app.add_option("--warmup", options.warmup_frames, "Frames run first and not timed")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--plain-frames", options.plain_frames, "Grabs timed without shared memory")
      ->check(CLI::PositiveNumber);
  app.add_option("--agent-seconds", options.agent_seconds,
                 "Seconds the real agent process is measured; 0 skips it")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--agent", options.agent_binary, "The orvi-agent-helper program to run");
  CLI11_PARSE(app, argc, argv);
  try {
    return orvi::bench::run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvi-bench-frames: %s\n", e.what());
    return 1;
  }
}
