/*
 * Builds the text lines that the agent and the host app exchange. Each builder fills an ordered
 * JSON object and passes it to line_of, which puts the marker in front of it. strip_marker is the
 * reading side: it only checks for the marker and cuts it off, and leaves the JSON to the caller.
 */
#include "common/bridge_lines.h"

#include <nlohmann/json.hpp>

namespace orvi::bridge {
namespace {

std::string line_of(std::string_view marker, const nlohmann::ordered_json& object) {
  std::string line(marker);
  // Indent -1 writes the object on one line, and the dumper escapes control characters inside
  // strings, so a line feed in a command's text cannot split the line.
  line += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return line;
}

}  // namespace

std::string input_line(const InputCommand& c) {
  // Ordered JSON keeps keys in the order set here. Every field is written even at its default, for
  // example button "left" and x2 0, so the reader always sees all thirteen keys.
  nlohmann::ordered_json o;
  o["type"] = "input";
  o["action"] = c.action;
  o["x"] = c.x;
  o["y"] = c.y;
  o["x2"] = c.x2;
  o["y2"] = c.y2;
  o["durationMs"] = c.duration_ms;
  o["button"] = c.button;
  o["deltaX"] = c.delta_x;
  o["deltaY"] = c.delta_y;
  o["key"] = c.key;
  o["text"] = c.text;
  o["modifiers"] = c.modifiers;
  return line_of(INPUT_MARKER, o);
}

std::string frame_bytes_line(const FrameHeader& h) {
  nlohmann::ordered_json o;
  o["width"] = h.width;
  o["height"] = h.height;
  o["inputWidth"] = h.input_width;
  o["inputHeight"] = h.input_height;
  o["bytes"] = h.bytes;
  o["timestamp"] = h.timestamp_ms;
  return line_of(FRAME_BYTES_MARKER, o);
}

std::string permission_line(bool screen, bool input) {
  nlohmann::ordered_json o;
  o["screen"] = screen;
  o["input"] = input;
  return line_of(PERMISSION_MARKER, o);
}

// On false, `rest` is left as it was.
bool strip_marker(std::string_view line, std::string_view marker, std::string_view& rest) {
  if (!line.starts_with(marker)) return false;
  rest = line.substr(marker.size());
  return true;
}

}  // namespace orvi::bridge
