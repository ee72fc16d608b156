#pragma once
// Raw writes to standard output and standard error: the bytes go out as they are, UTF-8,
// whatever the system's console code page, and nothing is buffered on the way.

#include <string_view>

namespace orvi {

enum class StandardStream { output, error };

// Writes all of `bytes`, going on after short writes and interruptions; gives up silently
// when nobody reads any more.
void write_standard_stream(StandardStream stream, std::string_view bytes);

}  // namespace orvi
