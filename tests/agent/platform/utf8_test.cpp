// The text conversions at the edge of the Windows API run here as the same code: a Windows
// user name, path or clipboard text arrives as UTF-16 and must reach the wire as UTF-8.

#include "agent/platform/utf8.h"

#include <gtest/gtest.h>

namespace orvi {
namespace {

TEST(Utf16, ConvertsBothWaysAndReplacesWhatIsNoCharacter) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
    bool round_trip;
  } cases[] = {
      {"empty", u"", "", true},
      {"ASCII", u"C:\\Users\\a", "C:\\Users\\a", true},
      {"a Chinese user name", u"\u5f20\u4e09", "\xe5\xbc\xa0\xe4\xb8\x89", true},
      {"two-unit characters", u"\U0001F600x\U00010000", "\xf0\x9f\x98\x80x\xf0\x90\x80\x80", true},
      {"the last character of the BMP", u"\uffff", "\xef\xbf\xbf", true},
      {"a lone high surrogate", std::u16string{u'a', 0xD800, u'b'},
       "a\xef\xbf\xbd"
       "b",
       false},
      {"a high surrogate at the end", std::u16string{u'a', 0xD83D}, "a\xef\xbf\xbd", false},
      {"a lone low surrogate", std::u16string{0xDC00}, "\xef\xbf\xbd", false},
      {"a pair in the wrong order", std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    if (c.round_trip) {
      EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    }
  }
  // Malformed UTF-8 becomes U+FFFD, byte by byte.
  EXPECT_EQ(utf8_to_utf16("a\xff\xc3"), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf8_to_utf16("\xed\xa0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}))
      << "an encoded surrogate is no character";
}

TEST(Utf8Path, KeepsEveryCharacter) {
  const std::string text = "/home/\xe5\xbc\xa0\xe4\xb8\x89/\xf0\x9f\x98\x80.txt";
  EXPECT_EQ(path_utf8(utf8_path(text)), text);
  EXPECT_EQ(path_utf8(utf8_path(text).filename()), "\xf0\x9f\x98\x80.txt");
}

}  // namespace
}  // namespace orvi
