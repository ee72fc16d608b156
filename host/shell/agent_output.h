#pragma once
// What one line of the agent's output asks of the host: an input command, a capture request, a
// file-received notice, or a log line that may set the status line.

#include <optional>
#include <string_view>

namespace orvi::host {

enum class LineKind { input, capture, file_received, log };

struct AgentLine {
  LineKind kind = LineKind::log;
  // The JSON text after the marker; the whole line for a log line.
  std::string_view payload;
};

// Markers count only at the very start of the line, tried input, capture, file-received.
AgentLine classify_line(std::string_view line);

// The status text a log line sets: the first row of the matcher table whose text the line
// contains; none when no row matches.
std::optional<std::string_view> status_text_for_line(std::string_view line);

inline constexpr std::string_view FILE_RECEIVED_STATUS = "已收到文件";

}  // namespace orvi::host
