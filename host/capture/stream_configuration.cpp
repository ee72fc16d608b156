#include "host/capture/stream_configuration.h"

namespace orvi::host {

StreamConfiguration stream_configuration(int inputWidth, int inputHeight, bool hasAspectSetting,
                                         const CaptureLimits& limits) {
  // The stream delivers the size the agent gets, so frames are normally encoded unscaled.
  const Size size = wire_size(inputWidth, inputHeight, limits.maxSide);
  StreamConfiguration c;
  c.width = size.width;
  c.height = size.height;
  c.minimumFrameIntervalValue = 1;
  c.minimumFrameIntervalTimescale = limits.fps;
  c.queueDepth = limits.queueDepth;
  c.pixelFormat = PIXEL_FORMAT_BGRA;
  c.scalesToFit = true;
  c.showsCursor = true;
  if (hasAspectSetting) c.preservesAspectRatio = true;
  return c;
}

std::optional<DisplayInfo> choose_display(const std::vector<DisplayInfo>& displays,
                                          std::uint32_t mainDisplayID) {
  for (const DisplayInfo& display : displays) {
    if (display.displayID == mainDisplayID) return display;
  }
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

}  // namespace orvi::host
