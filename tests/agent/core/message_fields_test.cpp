// Conversions of inbound fields and the cutting of outbound error texts.

#include "agent/core/message_fields.h"

#include <gtest/gtest.h>

#include "agent/core/outbound_messages.h"

namespace orvi {
namespace {

using json = nlohmann::json;

// Outcomes traced from the table: a missing field, null, booleans, arrays and objects give 0.
// Numbers are cut toward zero (2.9 gives 2, -2.9 gives -2). Numbers too large for int64 (1e300,
// 2^64-1) give INT64_MAX. Strings are trimmed and read as whole numbers with an optional plus
// sign. A decimal string, a non-number string, an empty string or an overflowing string gives 0.
TEST(MessageFields, WholeNumbers) {
  struct Case {
    const char* field;  // JSON text of the value, nullptr for a missing field
    std::int64_t expected;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"null", 0},
      {"0", 0},
      {"3", 3},
      {"2.9", 2},
      {"-2.9", -2},
      {"\"4\"", 4},
      {"\" 5 \"", 5},
      {"\"+6\"", 6},
      {"\"2.5\"", 0},
      {"\"x\"", 0},
      {"\"\"", 0},
      {"false", 0},
      {"true", 0},
      {"[1]", 0},
      {"{}", 0},
      {"1e300", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"\"99999999999999999999\"", 0},
  };
  for (const auto& c : cases) {
    json m = json::object();
    // The key is set only when the case has a value, so nullptr tests an absent key rather than a
    // JSON null.
    if (c.field) m["n"] = json::parse(c.field);
    EXPECT_EQ(whole_number_field(m, "n"), c.expected) << (c.field ? c.field : "missing");
  }
}

// Strings come back as they are, untrimmed. Numbers, booleans and objects come back as compact
// JSON text. Null and a missing key both give "". trim removes tabs and newlines at the ends but
// keeps the inner space.
TEST(MessageFields, TextForms) {
  const json m = json::parse(R"({"s":" a ","n":12,"b":true,"z":null,"o":{"k":1}})");
  EXPECT_EQ(text_field(m, "s"), " a ");
  EXPECT_EQ(text_field(m, "n"), "12");
  EXPECT_EQ(text_field(m, "b"), "true");
  EXPECT_EQ(text_field(m, "z"), "");
  EXPECT_EQ(text_field(m, "missing"), "");
  EXPECT_EQ(text_field(m, "o"), R"({"k":1})");
  EXPECT_EQ(trim(" \t x y \n"), "x y");
}

// The limit counts characters, not bytes: 500 three-byte characters cut to 400 characters make
// 1200 bytes. The second argument sets the limit.
TEST(MessageFields, CutsOnCharacterBoundaries) {
  EXPECT_EQ(cut_text(std::string(1000, 'e')).size(), 400u);
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "错";
  EXPECT_EQ(cut_text(chinese), chinese.substr(0, 400 * 3));
  // A four-byte character straddling the limit stays whole or goes whole.
  const std::string emoji = std::string(399, 'a') + "\xF0\x9F\x98\x80" + "tail";
  // The emoji is the 400th character, so its four bytes stay: 399 + 4 = 403 bytes, and "tail"
  // goes.
  EXPECT_EQ(cut_text(emoji), emoji.substr(0, 403));
  // Broken sequences count byte by byte and are never extended past the text.
  EXPECT_EQ(cut_text("\xE9\x94", 1), "\xE9");
  EXPECT_EQ(cut_text("short"), "short");
}

TEST(Messages, OutboundShapes) {
  // The 1000-character error is cut to 400, so the dump is the same message with an empty error,
  // plus 400 bytes.
  EXPECT_EQ(
      input_result_message("s1", "i1", "tap", false, std::string(1000, 'x')).dump().size(),
      std::string(
          R"({"type":"input-result","sessionId":"s1","inputId":"i1","action":"tap","ok":false,"error":""})")
              .size() +
          400);
  EXPECT_EQ(
      file_transfer_status_message("t", "saved", "/p", -5, "").dump(),
      R"({"type":"file-transfer-status","transferId":"t","status":"saved","path":"/p","bytes":0,"error":""})");
  EXPECT_EQ(
      rtc_ice_candidate_message("s", "D", "candidate:1", std::nullopt, 0).dump(),
      R"({"type":"rtc-ice-candidate","sessionId":"s","deviceId":"D","candidate":{"candidate":"candidate:1","sdpMid":null,"sdpMLineIndex":0}})");
  // frame_message returns text. Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(
      json::parse(frame_message(3, "QUJD", 10, 20, 1234)),
      json::parse(
          R"({"type":"frame","frameId":3,"image":"QUJD","width":10,"height":20,"timestamp":1234})"));
}

}  // namespace
}  // namespace orvi
