#include "agent/rtc/rtc_capabilities.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "agent/rtc/rtc_stack.h"

namespace orvi {

int rtc_target_fps_from(const char* text) {
  if (!text) return RTC_DEFAULT_FPS;
  std::string_view s(text);
  // As a person would write a number: blanks around it and a sign are fine.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return RTC_DEFAULT_FPS;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits past what fits are still a whole number, far above the top of the range.
  if (error == std::errc::result_out_of_range) return negative ? 1 : RTC_MAX_FPS;
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, 1, RTC_MAX_FPS));
}

const int RTC_TARGET_FPS = rtc_target_fps_from(std::getenv("ORVI_RTC_FPS"));

nlohmann::ordered_json rtc_capabilities() {
  const bool available = rtc_available();
  nlohmann::ordered_json caps;
  caps["webrtc"] = available;
  caps["video"] = available;
  caps["dataChannel"] = available;
  caps["localNetwork"] = true;
  caps["codecs"] =
      available ? nlohmann::ordered_json{"H264", "VP8"} : nlohmann::ordered_json::array();
  caps["maxFps"] = available ? RTC_TARGET_FPS : 0;
  caps["version"] = RTC_VERSION;
  return caps;
}

}  // namespace orvi
