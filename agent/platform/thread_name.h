#pragma once

namespace orvi {

// Names the calling thread for debuggers and sanitizer reports (at most 15 characters show).
void set_thread_name(const char* name);

}  // namespace orvi
