// The input line as the host app reads it: key order, unescaped text, durations and deltas.

#include "agent/bridge/bridge_lines.h"

#include <gtest/gtest.h>

#include "agent/input/input_fields.h"

namespace orvi {
namespace {

using json = nlohmann::json;

std::string line_for(const json& message) {
  return macos_input_line(message, message.value("action", ""), 1, 2, 3, 4,
                          duration_seconds(message), "left");
}

json payload_of(const std::string& line) {
  EXPECT_TRUE(line.starts_with(bridge::INPUT_MARKER)) << line;
  return json::parse(line.substr(bridge::INPUT_MARKER.size()));
}

TEST(BridgeLines, InputLineIsCompactOrderedAndUnescaped) {
  const json message = {{"action", "key"},    {"key", "ArrowLeft"},
                        {"text", "密码 é\""}, {"modifiers", {"Shift", "CTRL"}},
                        {"deltaX", 3.9},      {"deltaY", -2.9}};
  EXPECT_EQ(macos_input_line(message, "key", 720, 450, -1, 0, 1.001, "right"),
            R"(__ORVI_INPUT__{"type":"input","action":"key","x":720,"y":450,"x2":-1,"y2":0,)"
            R"("durationMs":1000,"button":"right","deltaX":3,"deltaY":-2,"key":"ArrowLeft",)"
            R"("text":"密码 é\"","modifiers":["shift","ctrl"]})");
  const json defaults = payload_of(line_for({{"action", "noSuchAction"}}));
  EXPECT_EQ(defaults["key"], "");
  EXPECT_EQ(defaults["text"], "");
  EXPECT_EQ(defaults["modifiers"], json::array());
  EXPECT_EQ(defaults["deltaY"], 0);
}

TEST(BridgeLines, DurationInWholeMilliseconds) {
  const std::vector<std::pair<json, int>> cases = {
      {80, 80}, {1001, 1000}, {0, 80}, {10000, 5000}, {nullptr, 80}, {"250", 250}, {9.99, 10}};
  for (const auto& [duration, ms] : cases) {
    EXPECT_EQ(payload_of(line_for({{"action", "tap"}, {"duration", duration}}))["durationMs"], ms)
        << duration;
  }
}

TEST(BridgeLines, DeltasAreCutNotHeld) {
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {-2.9, -2}, {2.9, 2}, {500, 500}, {"-40", -40}, {"", 0}, {nullptr, 0}, {1e30, 9.2e18}};
  for (const auto& [delta, whole] : cases) {
    EXPECT_EQ(payload_of(line_for({{"action", "scroll"}, {"deltaY", delta}}))["deltaY"], whole)
        << delta;
    EXPECT_EQ(payload_of(line_for({{"action", "scroll"}, {"deltaX", delta}}))["deltaX"], whole)
        << delta;
  }
  for (const json& bad : {json("abc"), json(true), json::array({1})}) {
    EXPECT_THROW(line_for({{"action", "scroll"}, {"deltaY", bad}}), std::runtime_error) << bad;
    EXPECT_THROW(line_for({{"action", "scroll"}, {"deltaX", bad}}), std::runtime_error) << bad;
  }
}

TEST(BridgeLines, HostLinesReadBackByTheAgentFormat) {
  EXPECT_EQ(bridge::frame_bytes_line({1280, 720, 1440, 900, 5, 17}),
            R"(__ORVI_FRAME_BYTES__{"width":1280,"height":720,"inputWidth":1440,)"
            R"("inputHeight":900,"bytes":5,"timestamp":17})");
  EXPECT_EQ(bridge::permission_line(true, false),
            R"(__ORVI_PERMISSION__{"screen":true,"input":false})");
}

}  // namespace
}  // namespace orvi
