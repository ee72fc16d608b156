#pragma once
// Text at the edge of the Win32 API: UTF-16 in, UTF-8 out, and readable error reports.

#include <string>
#include <string_view>

#include "agent/platform/win/windows_api.h"

namespace orvi {

std::string to_utf8(std::wstring_view text);

// "<what> failed: <the system's message> (error <code>)".
std::string win_error_text(const char* what, DWORD code);
// The same for the calling thread's GetLastError(), read at once.
std::string last_error_text(const char* what);

}  // namespace orvi
