// The agent's output as lines, what each line asks for, the identity read-out, and the
// clean-up patterns: tables of cases.

#include <gtest/gtest.h>

#include <regex>

#include "host/shell/agent_output.h"
#include "host/shell/app_delegate.h"
#include "host/shell/line_splitter.h"

namespace orvi::host {
namespace {

// All chunks are fed in order to one splitter, bound 64 by default. Bytes after the last line feed
// stay inside the splitter and never appear in the result.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t bound = 64) {
  LineSplitter splitter(bound);
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    splitter.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
  }
  return lines;
}

TEST(LineSplitting, LinesAreWholeBytesDecodedPerLineAndBounded) {
  using Lines = std::vector<std::string>;
  const std::string zhong = "\xE4\xB8\xAD";  // 中
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
  };
  // Traces: "a\nb\n\nc" yields a, b and an empty line, while c is held with no line feed. The two
  // 40-byte runs pass 64 bytes before any line feed, so everything through "z\n" is dropped and
  // "after" is kept. A 64-byte line is kept, so the bound is inclusive and does not count the line
  // feed. Only \n ends a line, so \r stays. The split character shows validity is judged per whole
  // line, not per chunk.
  const Case cases[] = {
      {"several in one chunk", {"a\nb\n\nc"}, {"a", "b", ""}},
      {"one over two chunks", {"ab", "c\nd"}, {"abc"}},
      {"no line feed is held back", {std::string(60, 'x')}, {}},
      {"carriage return kept", {"a\r\n"}, {"a\r"}},
      {"character split across reads",
       {"[agent] " + zhong.substr(0, 1), zhong.substr(1, 1), zhong.substr(2) + " x\n"},
       {"[agent] " + zhong + " x"}},
      {"invalid line dropped, next kept", {"\xFF\xFE\nok\n"}, {"ok"}},
      {"truncated character at line end dropped", {"a\xE4\xB8\nb\n"}, {"b"}},
      {"overlong line dropped up to its line feed",
       {std::string(40, 'x'), std::string(40, 'y'), "z\nafter\n"},
       {"after"}},
      {"line exactly at the bound kept", {std::string(64, 'k') + "\n"}, {std::string(64, 'k')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.chunks), c.lines) << c.name;
  }
}

TEST(LineSplitting, StrictUtf8) {
  for (const char* good :
       {"", "plain", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "\xC2\x85"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
                          "\xE4\xB8", "\xF8\x88\x80\x80\x80"}) {
    // PrintToString escapes the bytes, so the failure message stays readable when the input is not
    // valid text.
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

// A marker counts only at offset 0 and only in its exact case. The payload is whatever follows the
// first marker, so a second marker stays in it. A leading space, lower case or an unknown marker
// gives a log line whose payload is the whole line. The file-received marker has an empty payload.
TEST(AgentLines, MarkersCountOnlyAtTheStartInTheirOrder) {
  struct Case {
    const char* line;
    LineKind kind;
    const char* payload;
  };
  const Case cases[] = {
      {R"(__ORVI_INPUT__{"action":"tap"})", LineKind::input, R"({"action":"tap"})"},
      {R"(__ORVI_CAPTURE__{"action":"start"})", LineKind::capture, R"({"action":"start"})"},
      {"__ORVI_FILE_RECEIVED__", LineKind::file_received, ""},
      {"__ORVI_INPUT____ORVI_CAPTURE__{}", LineKind::input, "__ORVI_CAPTURE__{}"},
      {" __ORVI_INPUT__{}", LineKind::log, " __ORVI_INPUT__{}"},
      {"__orvi_input__{}", LineKind::log, "__orvi_input__{}"},
      {"__ORVI_FRAME__{}", LineKind::log, "__ORVI_FRAME__{}"},
  };
  for (const auto& c : cases) {
    const AgentLine line = classify_line(c.line);
    EXPECT_EQ(line.kind, c.kind) << c.line;
    EXPECT_EQ(line.payload, c.payload) << c.line;
  }
}

// A nullptr row expects an empty result. Matching is a case-sensitive substring test: "[agent]
// Connected" and a bare "connected" change nothing. "connecting failed" gets the connecting
// status, so that row is checked before the one matching "failed". The replaced-session text
// matches without the "[agent] " prefix.
TEST(AgentLines, StatusMatcherTakesTheFirstRowThatTheLineContains) {
  struct Case {
    const char* line;
    const char* status;  // nullptr: unchanged
  };
  const Case cases[] = {
      {"[agent] another client replaced this device session", "检测到另一个客户端在线"},
      {"[agent] connected", "在线，等待 H5 控制"},
      {"[agent] device online id=AB12-CD34", "在线，等待 H5 控制"},
      {"[agent] connecting wss://relay.example/ws", "正在连接服务器"},
      {"[agent] closed 1006 ", "连接中"},
      {"[agent] input failed: deltaY is not a number", "连接中"},
      {"[agent] connecting failed", "正在连接服务器"},
      {"another client replaced this device session: connection closed", "检测到另一个客户端在线"},
      {"[agent] Connected", nullptr},
      {"connected", nullptr},
      {"设备 ID: AB12-CD34", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto status = status_text_for_line(c.line);
    if (c.status) {
      EXPECT_EQ(status, c.status) << c.line;
    } else {
      EXPECT_FALSE(status) << c.line;
    }
  }
}

// The line endings, the tab and the trailing spaces are trimmed. Later lines replace earlier ones,
// so the code becomes "-" and the server becomes b. U+2028 ends a line, and the id prefix after it
// follows a space, so it does not count and the id stays.
TEST(Identity, PrefixesTrimmedLaterLinesWinMissingOnesUnset) {
  const Identity identity = parse_identity(
      "[agent] start\r\n设备 ID: AB12-CD34\n验证码:\t042917 \n服务器:  wss://a.example\n"
      "服务器: wss://b.example\u2028 设备 ID: not at the start\n验证码: -\n");
  EXPECT_EQ(identity.id, "AB12-CD34");
  EXPECT_EQ(identity.code, "-");
  EXPECT_EQ(identity.server, "wss://b.example");

  // With no prefix line present, all three fields stay unset.
  const Identity empty = parse_identity("[agent] nothing here\n");
  EXPECT_FALSE(empty.id || empty.code || empty.server);
  EXPECT_EQ(parse_identity("服务器:x 服务器:y").server, "x y");
}

TEST(LegacyCleanup, PatternsMatchTheirTextLiterallyAndNothingElse) {
  const auto patterns = legacy_process_patterns("/Users/a.b");
  // Seven patterns for this home. The dot in the home is escaped, and patterns[3] does not depend
  // on the home.
  ASSERT_EQ(patterns.size(), 7u);
  EXPECT_EQ(
      patterns[0],
      R"(/Users/a\.b/Applications/ORVI Farsee Agent\.app/Contents/MacOS/ORVI Farsee Agent --nogui)");
  EXPECT_EQ(patterns[3], R"(agent-bin/orvi-agent-helper/orvi-agent-helper --nogui)");
  const std::string special = R"(a.b*c+d?e(f)g[h]i{j}k|l^m$n\o)";
  // The extended regex built from regex_literal finds the text inside other text, but not once its
  // dot is replaced by X. That shows the metacharacters are escaped, not interpreted.
  const std::regex literal(regex_literal(special), std::regex::extended);
  EXPECT_TRUE(std::regex_search("x " + special + " y", literal));
  EXPECT_FALSE(std::regex_search(R"(aXb*c+d?e(f)g[h]i{j}k|l^m$n\o)", literal));
  // A home that could read as an option leaves its two patterns out.
  EXPECT_EQ(legacy_process_patterns("-rf").size(), 5u);
}

}  // namespace
}  // namespace orvi::host
