// The frame pipeline through the agent's own platform back-end, the same source on every OS:
// grab the first monitor, scale it for the wire, encode the JPEG, as the capture worker does for
// each frame. Prints the median and 90th percentile of each step over the frames.
//
// Usage: orvi-bench-grab-encode [frames] (default 100)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/platform/platform.h"
#include "common/frame_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  try {
    const auto platform = orvi::make_native_platform();
    const auto screen = platform->open_screen();
    const auto areas = screen->list_areas();
    const orvi::CaptureArea area = areas.size() > 1 ? areas[1] : areas.at(0);
    orvi::FrameEncoder encoder;
    std::vector<double> grab, scale, jpeg, total;
    std::size_t bytes = 0;
    orvi::ImageView image{};
    orvi::ImageView wire{};
    for (int i = 0; i < frames; ++i) {
      const auto start = Clock::now();
      image = screen->grab(area);
      grab.push_back(ms_since(start));
      const auto scaled_at = Clock::now();
      wire = encoder.resize_for_wire(image);
      scale.push_back(ms_since(scaled_at));
      const auto encoded_at = Clock::now();
      bytes = encoder.encode_jpeg_bytes(wire, 45).size();
      jpeg.push_back(ms_since(encoded_at));
      total.push_back(ms_since(start));
    }
    std::printf("platform %s, screen %dx%d, wire %dx%d, JPEG %zu bytes, %d frames\n",
                platform->name().c_str(), image.width, image.height, wire.width, wire.height, bytes,
                frames);
    const std::pair<const char*, const std::vector<double>*> steps[] = {
        {"grab", &grab}, {"scale", &scale}, {"jpeg", &jpeg}, {"frame", &total}};
    for (const auto& [name, values] : steps) {
      std::printf("%-6s p50 %7.2f ms  p90 %7.2f ms\n", name, percentile(*values, 0.5),
                  percentile(*values, 0.9));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvi-bench-grab-encode: %s\n", e.what());
    return 1;
  }
  return 0;
}
