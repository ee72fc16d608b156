#pragma once
// The agent's output as lines. Split as bytes at each line feed and decoded line by line, so a
// read that ends inside a multi-byte character loses nothing: the character is completed by
// the next read. A line longer than the bound is dropped up to its line feed, so an agent
// that never ends a line cannot make the host hold unbounded text.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvi::host {

inline constexpr std::size_t MAX_AGENT_LINE_BYTES = 1 << 20;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = MAX_AGENT_LINE_BYTES)
      : max_line_bytes_(max_line_bytes) {}

  // Calls `line` for every whole line that `chunk` completes, in order, without its line feed.
  // Lines that are not valid UTF-8, and lines over the bound, are dropped.
  void feed(std::string_view chunk, const std::function<void(std::string_view)>& line);

  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::size_t max_line_bytes_;
  std::string partial_;
  bool overlong_ = false;
};

}  // namespace orvi::host
