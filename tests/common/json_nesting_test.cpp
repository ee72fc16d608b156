/*
 * Checks json_nesting_within against a limit of 4: only brackets and braces outside string
 * literals count, depth is the deepest open count rather than a sum, backslash escapes decide
 * where strings end, and the default limit admits MAX_JSON_NESTING levels while refusing very deep
 * input.
 */
#include "common/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace orvi {
namespace {

// nested(3) gives "[[[]]]", three levels deep.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  const std::string deep_in_text = "\"" + nested(100) + "\"";
  const struct {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"flat", R"({"type":"input","x":1})", true},
      {"exactly the limit", nested(4), true},
      {"one level more", nested(5), false},
      {"objects count like arrays", "{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}", false},
      {"siblings do not add up", "[[[[]]],[[[]]],[[[]]]]", true},
      {"brackets in a string", "[" + deep_in_text + "]", true},
      {"an escaped quote does not end the string", R"(["\"[[[[[[",1])", true},
      {"an escaped backslash does end it", R"(["\\",[[[[[]]]]]])", false},
      {"two escaped backslashes then an escaped quote", R"(["\\\\\"[[[[[["])", true},
      {"an unterminated string", R"(["[[[[[[)", true},
      {"stray closers do not lower the count below zero", "]]]]]" + nested(5), false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_nesting_within(c.text, 4), c.within) << c.text;
  }
}

// The last two inputs are deep enough that no default limit suited to protocol messages admits
// them.
TEST(JsonNesting, DefaultLimitLeavesRoomForEveryProtocolMessage) {
  EXPECT_TRUE(json_nesting_within(nested(MAX_JSON_NESTING)));
  EXPECT_FALSE(json_nesting_within(nested(30000, '{', '}')));
  EXPECT_FALSE(json_nesting_within(R"({"type":"input","x":)" + nested(30000) + "}"));
}

}  // namespace
}  // namespace orvi
