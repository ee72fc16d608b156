#pragma once
// The agent's standard output is an interface: the host app reads it line by line. Every
// line goes out whole, written directly under one lock, so nothing is left in a buffer.

#include <functional>
#include <string_view>

namespace orvi {

void write_line(std::string_view line);
// A diagnostic line on standard error, under the same lock: the host app reads both streams
// from one pipe.
void error_line(std::string_view line);
// "[agent] " + text.
void log_line(std::string_view text);

// Tests capture the lines instead of standard output; nullptr restores standard output.
using LineSink = std::function<void(std::string_view)>;
void set_line_sink(LineSink sink);

}  // namespace orvi
