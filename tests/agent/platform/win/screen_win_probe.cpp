// Runs the Windows platform on a real desktop: prints what it reports about the machine,
// lists the capture areas and grabs the primary one. Built by the cross-compile test; run it
// by hand on Windows (or under wine) to see the back-end at work.

#include <cstdio>
#include <exception>

#include "agent/platform/dpi.h"
#include "agent/platform/platform.h"

int main() {
  orvi::declare_dpi_awareness();
  try {
    const auto platform = orvi::make_native_platform();
    std::printf("platform: %s\nhost: %s\nos: %s\nmodel: %s\n", platform->name().c_str(),
                platform->host_name().c_str(), platform->os_version().c_str(),
                platform->model().c_str());

    const auto screen = platform->open_screen();
    const auto areas = screen->list_areas();
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const auto& a = areas[i];
      std::printf("area %zu%s: %d,%d %dx%d\n", i, i == 0 ? " (all monitors)" : "", a.left, a.top,
                  a.width, a.height);
    }

    const orvi::CaptureArea primary = orvi::primary_area(areas);
    for (int round = 0; round < 2; ++round) {  // the second grab reuses the bitmap
      const orvi::ImageView image = screen->grab(primary);
      const std::uint8_t* centre = image.data +
                                   static_cast<std::ptrdiff_t>(image.height / 2) * image.stride +
                                   (image.width / 2) * 4;
      std::printf("grab %d: %dx%d, stride %d, centre pixel r%d g%d b%d\n", round + 1, image.width,
                  image.height, image.stride, centre[2], centre[1], centre[0]);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "screen_win_probe: %s\n", error.what());
    return 1;
  }
}
