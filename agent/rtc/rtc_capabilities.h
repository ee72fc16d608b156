#pragma once
// What this agent offers for WebRTC video: the capability object of every status payload, the
// frame rate of its video tracks and the fixed texts a controller sees.

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvi {

// The same in every build of one version, with or without a WebRTC stack, so that a
// controller can tell the integration and its capability revision apart from the build.
inline constexpr const char* RTC_VERSION = "gstreamer-webrtcbin-1";
// The error of every refused WebRTC request when the build or the process has no stack.
inline constexpr const char* RTC_UNAVAILABLE_CODE = "webrtc_unavailable";

inline constexpr int RTC_DEFAULT_FPS = 12;
inline constexpr int RTC_MAX_FPS = 30;

// ORVI_RTC_FPS read as a whole number and clamped to 1..30; 12 when absent or not a whole
// number (a fraction, letters, nothing).
int rtc_target_fps_from(const char* text);

// The frame rate of every WebRTC video track, read from the environment once, at load.
extern const int RTC_TARGET_FPS;

// The `rtcCapabilities` object; everything but `localNetwork` and `version` follows whether
// the stack is available.
nlohmann::ordered_json rtc_capabilities();

}  // namespace orvi
