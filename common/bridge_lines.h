#pragma once
// The lines between the agent and the macOS host app. The agent writes capture requests, input
// commands and file notices on its standard output; the host app writes frame headers (each
// followed by the JPEG bytes it announces) and permission lines into the agent's standard input.
// A line is a marker, right after it a compact JSON object, then a line feed; markers count only
// at the start of a line. Both programs build and read these lines, so they are defined once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::bridge {

// Host app to agent.
inline constexpr std::string_view FRAME_BYTES_MARKER = "__ORVI_FRAME_BYTES__";
inline constexpr std::string_view FRAME_MARKER = "__ORVI_FRAME__";
inline constexpr std::string_view PERMISSION_MARKER = "__ORVI_PERMISSION__";
// Agent to host app.
inline constexpr std::string_view CAPTURE_MARKER = "__ORVI_CAPTURE__";
inline constexpr std::string_view INPUT_MARKER = "__ORVI_INPUT__";
inline constexpr std::string_view FILE_RECEIVED_MARKER = "__ORVI_FILE_RECEIVED__";

inline constexpr std::string_view CAPTURE_START_LINE = R"(__ORVI_CAPTURE__{"action":"start"})";
inline constexpr std::string_view CAPTURE_STOP_LINE = R"(__ORVI_CAPTURE__{"action":"stop"})";

// The most JPEG bytes one frame header may announce.
inline constexpr std::int64_t MAX_FRAME_BYTES = 20'000'000;

// One input command for the host app to post. Coordinates are in the host's input space.
struct InputCommand {
  std::string action;
  int x = 0;
  int y = 0;
  int x2 = 0;
  int y2 = 0;
  std::int64_t duration_ms = 0;
  std::string button = "left";
  std::int64_t delta_x = 0;
  std::int64_t delta_y = 0;
  std::string key;
  std::string text;
  std::vector<std::string> modifiers;
};

// What a frame header announces; the JPEG's `bytes` bytes follow the line.
struct FrameHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t input_width = 0;
  std::int64_t input_height = 0;
  std::int64_t bytes = 0;
  std::int64_t timestamp_ms = 0;
};

// The whole line without its line feed. Text is written as UTF-8, not escaped; malformed
// UTF-8 becomes U+FFFD, so the line is always valid UTF-8.
std::string input_line(const InputCommand& command);
std::string frame_bytes_line(const FrameHeader& header);
std::string permission_line(bool screen, bool input);

// The JSON text after `marker` when `line` starts with it.
bool strip_marker(std::string_view line, std::string_view marker, std::string_view& rest);

}  // namespace orvi::bridge
