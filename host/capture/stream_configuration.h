#pragma once
// What the capture bridge asks of a stream, from the display it captures: the longer side at
// most 1280 pixels, 10 frames a second, two buffers, BGRA scaled to fit, the cursor shown.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/frame_encoder.h"
#include "host/platform/capture_stream.h"

namespace orvi::host {

struct CaptureLimits {
  int fps = 10;
  long queueDepth = 2;
  int maxSide = MAX_SIDE;
};

// `inputWidth` and `inputHeight` at least 1; `hasAspectSetting` whether the system has the
// aspect-ratio setting (it is left alone where it has not).
StreamConfiguration stream_configuration(int inputWidth, int inputHeight, bool hasAspectSetting,
                                         const CaptureLimits& limits = {});

// The main display when the list has it, else the first; empty for an empty list.
std::optional<DisplayInfo> choose_display(const std::vector<DisplayInfo>& displays,
                                          std::uint32_t mainDisplayID);

}  // namespace orvi::host
