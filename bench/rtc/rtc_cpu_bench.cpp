// What a WebRTC session's video costs the agent per second of a changing 1920x1080 screen,
// stage by stage: the grab (scaled to 1280x720), the conversion of the grabbed pixels, the
// hand-over into the pipeline, videoconvert, the encoder and the RTP payloader. The agent's
// own objects do the work (RtcScreenGrab, DesktopVideoTrack, the session's video branch and
// frame feeder); the branch ends in a fakesink instead of webrtcbin, so encryption and the
// network are left out (the whole agent process is measured by click_to_photon.mjs).
//
// Every stage is timed in process CPU time, which counts the encoders' own threads too: the
// frames go through one at a time (the next grab waits for the last RTP packet of the frame
// before), so no two stages overlap. Beside the agent's path it times the path of the first
// WebRTC version ("rgb24"): a new screen connection per frame, rgb24 frames and videoconvert
// to I420.
//
//   build/bench/rtc/orvi-bench-rtc-cpu [--frames 120] [--fps 12] [--no-first-version]

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from_argb.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/platform/platform.h"
#include "agent/rtc/desktop_video_track.h"
#include "agent/rtc/rtc_screen_grab.h"
#include "agent/rtc/rtc_video_branch.h"
#include "bench/stream/busy_screen.h"
#include "bench/stream/sample_stats.h"
#include "tests/support/xvfb.h"

namespace orvi::bench {
namespace {

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Process CPU time when one frame entered each element, and when its last packet left.
struct FrameMarks {
  std::atomic<double> convert{0}, encoder{0}, payloader{0}, done{0};
};

struct Probe {
  std::atomic<double>* mark;
  bool last_packet;  // on the sink: the RTP packet with the marker bit ends the frame
  std::mutex* lock;
  std::condition_variable* ended;
};

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (!probe->last_packet) {
    // The first buffer of the frame: later ones (none but for the sink) keep the mark.
    double expected = 0;
    probe->mark->compare_exchange_strong(expected, process_cpu_ms());
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 header[2] = {0, 0};
  if (gst_buffer_extract(buffer, 0, header, 2) == 2 && (header[1] & 0x80)) {
    std::lock_guard lock(*probe->lock);
    probe->mark->store(process_cpu_ms());
    probe->ended->notify_all();
  }
  return GST_PAD_PROBE_OK;
}

struct Stages {
  StageSamples grab{"grab + scale to 1280x720"};
  StageSamples pixels{"pixels to the frame"};
  StageSamples handover{"appsrc hand-over"};
  StageSamples convert{"videoconvert"};
  StageSamples encode{"encode"};
  StageSamples payload{"RTP payloader"};
  StageSamples total{"total"};
};

AVFramePtr rgb24_frame(const ImageView& image, std::int64_t pts) {
  AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = image.width;
  frame->height = image.height;
  if (av_frame_get_buffer(frame.get(), 4) < 0) throw std::bad_alloc();
  libyuv::ARGBToRAW(image.data, image.stride, frame->data[0], frame->linesize[0], image.width,
                    image.height);
  frame->pts = pts;
  return frame;
}

// `first_version`: a new screen connection per frame, rgb24 frames converted by videoconvert.
Stages run(const Platform& platform, BusyScreen& screen, const std::string& codec, int fps,
           int frames, bool first_version, const std::vector<std::string>& encoder_settings) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  const RtcVideoBranch branch = add_rtc_video_branch(pipeline, {codec, 96}, fps);
  for (const auto& setting : encoder_settings) {
    const auto eq = setting.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not NAME=VALUE: " + setting);
    gst_util_set_object_arg(G_OBJECT(branch.encoder), setting.substr(0, eq).c_str(),
                            setting.substr(eq + 1).c_str());
  }
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  if (!gst_element_link(branch.last, sink)) throw std::runtime_error("fakesink not linked");

  std::mutex lock;
  std::condition_variable ended;
  FrameMarks marks;
  Probe probes[] = {{&marks.convert, false, &lock, &ended},
                    {&marks.encoder, false, &lock, &ended},
                    {&marks.payloader, false, &lock, &ended},
                    {&marks.done, true, &lock, &ended}};
  GstElement* probed[] = {branch.convert, branch.encoder, branch.payloader, sink};
  for (int i = 0; i < 4; ++i) {
    GstPad* pad = gst_element_get_static_pad(probed[i], "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &probes[i], nullptr);
    gst_object_unref(pad);
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw std::runtime_error("the pipeline did not start");
  }

  auto kept = std::make_shared<RtcScreenGrab>(platform);
  double grabbed_at = 0;
  RtcGrab grab = [&](bool even_sides) {
    auto grabber = first_version ? std::make_shared<RtcScreenGrab>(platform) : kept;
    const ImageView image = grabber->grab(even_sides).image;
    grabbed_at = process_cpu_ms();
    return RtcGrabbed{image.data, image.width, image.height, image.stride};
  };
  DesktopVideoTrack track(grab, fps, codec == "H264");
  RtcFrameFeeder feeder(branch.appsrc, fps, track.frame_duration());

  Stages stages;
  const int warmup = 10;
  for (int n = 0; n < warmup + frames; ++n) {
    screen.paint(n);
    for (auto* mark : {&marks.convert, &marks.encoder, &marks.payloader, &marks.done}) *mark = 0;
    const double start = process_cpu_ms();
    AVFramePtr frame;
    if (first_version) {
      auto grabber = std::make_shared<RtcScreenGrab>(platform);
      ImageView image = grabber->grab(codec == "H264").image;
      grabbed_at = process_cpu_ms();
      frame = rgb24_frame(image, n * track.frame_duration());
    } else {
      frame = track.take_frame();
    }
    const double converted = process_cpu_ms();
    feeder.push(std::move(frame));
    {
      std::unique_lock wait(lock);
      if (!ended.wait_for(wait, std::chrono::seconds(5), [&] { return marks.done != 0; })) {
        throw std::runtime_error("no RTP packet ended frame " + std::to_string(n));
      }
    }
    if (n < warmup) continue;
    auto add = [](StageSamples& s, double from, double to) { s.add(to - from, to - from, false); };
    add(stages.grab, start, grabbed_at);
    add(stages.pixels, grabbed_at, converted);
    add(stages.handover, converted, marks.convert);
    add(stages.convert, marks.convert, marks.encoder);
    add(stages.encode, marks.encoder, marks.payloader);
    add(stages.payload, marks.payloader, marks.done);
    add(stages.total, start, marks.done);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return stages;
}

void print(const Stages& s, int fps) {
  std::printf("  %-26s %10s %10s %12s\n", "stage", "med ms", "p95 ms", "ms/s at fps");
  for (const StageSamples* stage :
       {&s.grab, &s.pixels, &s.handover, &s.convert, &s.encode, &s.payload, &s.total}) {
    std::printf("  %-26s %10.2f %10.2f %12.0f\n", stage->name.c_str(), stage->median(),
                stage->p95(), stage->median() * fps);
  }
}

}  // namespace
}  // namespace orvi::bench

int main(int argc, char** argv) {
  int frames = 120;
  int fps = 12;
  bool first_version = true;
  std::vector<std::string> codecs{"VP8", "H264"};
  std::vector<std::string> encoder_settings;
  CLI::App app{"The agent's CPU per second of WebRTC video, stage by stage"};
  app.add_option("--frames", frames, "Frames timed per codec")->check(CLI::PositiveNumber);
  app.add_option("--fps", fps, "Frames a second the figures are scaled to")
      ->check(CLI::PositiveNumber);
  app.add_flag("!--no-first-version", first_version, "Leave out the first version's path");
  app.add_option("--codec", codecs, "VP8, H264 or both")->delimiter(',');
  app.add_option("--encoder-set", encoder_settings,
                 "NAME=VALUE of the encoder over the agent's settings, to try one")
      ->delimiter(',');
  CLI11_PARSE(app, argc, argv);
  using namespace orvi::bench;
  try {
    gst_init(nullptr, nullptr);
    std::printf("WebRTC video CPU, 1920x1080 changing screen -> 1280x720, %d frames, %d fps\n",
                frames, fps);
    std::printf("load average %s at start\n", load_average().c_str());
    orvi::test::Xvfb x("1920x1080x24");
    setenv("DISPLAY", x.display().c_str(), 1);
    BusyScreen screen(x.display());
    const auto platform = orvi::make_native_platform();
    double totals[2] = {0, 0};
    int i = 0;
    for (const std::string& codec : codecs) {
      i = codec == "VP8" ? 0 : 1;
      for (bool first : {false, true}) {
        if (first && !first_version) continue;
        std::printf("\n%s, %s\n", codec.c_str(),
                    first ? "first version (rgb24 + videoconvert, a screen connection per frame)"
                          : "agent");
        std::fflush(stdout);
        const Stages stages = run(*platform, screen, codec, fps, frames, first, encoder_settings);
        print(stages, fps);
        if (!first) totals[i] = stages.total.median() * fps;
      }
    }
    std::printf("\nVerdicts (target <= 200 ms/s; encryption and sending not included)\n");
    for (int c = 0; c < 2; ++c) {
      if (totals[c] <= 0) continue;
      std::printf("  %s  %s %.0f ms/s\n", totals[c] <= 200 ? "PASS" : "MISS", c ? "H264" : "VP8",
                  totals[c]);
    }
    std::printf("load average %s at the end\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvi-bench-rtc-cpu: %s\n", e.what());
    return 1;
  }
  return 0;
}
