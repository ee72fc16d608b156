#pragma once
// The agent's standard output is an interface: the host app reads it line by line. Every
// line goes out whole, in one write under one lock, and is flushed at once.

#include <functional>
#include <string_view>

namespace orvi {

void write_line(std::string_view line);
// "[agent] " + text.
void log_line(std::string_view text);

// Tests capture the lines instead of standard output; nullptr restores standard output.
using LineSink = std::function<void(std::string_view)>;
void set_line_sink(LineSink sink);

}  // namespace orvi
