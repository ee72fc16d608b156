#include "host/shell/agent_output.h"

#include <array>
#include <utility>

#include "common/bridge_lines.h"

namespace orvi::host {
namespace {

// Searched anywhere in the line, case-sensitively, in this order: "connecting" comes before
// "failed", so a line with both reads as connecting.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> STATUS_MATCHERS{{
    {"another client replaced this device session", "检测到另一个客户端在线"},
    {"[agent] connected", "在线，等待 H5 控制"},
    {"device online", "在线，等待 H5 控制"},
    {"connecting", "正在连接服务器"},
    {"failed", "连接中"},
    {"closed", "连接中"},
}};

}  // namespace

AgentLine classify_line(std::string_view line) {
  std::string_view rest;
  if (bridge::strip_marker(line, bridge::INPUT_MARKER, rest)) return {LineKind::input, rest};
  if (bridge::strip_marker(line, bridge::CAPTURE_MARKER, rest)) return {LineKind::capture, rest};
  if (bridge::strip_marker(line, bridge::FILE_RECEIVED_MARKER, rest)) {
    return {LineKind::file_received, rest};
  }
  return {LineKind::log, line};
}

std::optional<std::string_view> status_text_for_line(std::string_view line) {
  for (const auto& [needle, status] : STATUS_MATCHERS) {
    if (line.find(needle) != std::string_view::npos) return status;
  }
  return std::nullopt;
}

}  // namespace orvi::host
