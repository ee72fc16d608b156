#pragma once
// Text at the edge of the Win32 API: UTF-16 and UTF-8 both ways, and readable error reports.

#include <string>
#include <string_view>

#include "agent/platform/win/windows_api.h"

namespace orvi {

std::string to_utf8(std::wstring_view text);
// Malformed UTF-8 becomes U+FFFD.
std::wstring to_utf16(std::string_view text);

// "<what> failed: <the system's message> (error <code>)".
std::string win_error_text(const char* what, DWORD code);
// The same for the calling thread's GetLastError(), read at once.
std::string last_error_text(const char* what);

}  // namespace orvi
