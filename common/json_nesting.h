#pragma once
// nlohmann::json parses iteratively but copies, compares and writes its values by recursion, so
// a peer's message nested tens of thousands of levels deep would exhaust the stack of whichever
// thread first copies or writes it. No message of the protocol goes deeper than four levels;
// text nested deeper than MAX_JSON_NESTING is refused before it is parsed, like malformed text.
//
// Shared by the agent and the relay: both read the same peers' JSON.

#include <cstddef>
#include <string_view>

namespace orvi {

inline constexpr std::size_t MAX_JSON_NESTING = 32;

// Whether no array or object in `text` opens more than `max_depth` levels deep. Brackets inside
// strings do not count. Says nothing else about the text: the parser still judges it.
inline bool json_nesting_within(std::string_view text, std::size_t max_depth = MAX_JSON_NESTING) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string: its closing quote is the first one after an even run of backslashes.
      // Long strings (a frame's picture) are crossed at memchr speed.
      std::size_t close = i;
      for (;;) {
        close = text.find('"', close + 1);
        if (close == std::string_view::npos) return true;
        std::size_t backslashes = 0;
        while (text[close - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      i = close + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return true;
}

}  // namespace orvi
