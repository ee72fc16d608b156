#include "agent/platform/win/win_text.h"

#include "agent/platform/utf8.h"

namespace orvi {

// The conversion is our own, not WideCharToMultiByte's, so that the same code is tested on
// every system. wchar_t is one UTF-16 unit here.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string to_utf8(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

std::wstring to_utf16(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string win_error_text(const char* what, DWORD code) {
  wchar_t buffer[512] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  // System messages end in a full stop and a line break, which would sit oddly mid-line.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                        buffer[length - 1] == L'.' || buffer[length - 1] == L' ')) {
    --length;
  }
  std::string text = std::string(what) + " failed";
  if (length > 0) text += ": " + to_utf8(std::wstring_view(buffer, length));
  return text + " (error " + std::to_string(code) + ")";
}

std::string last_error_text(const char* what) {
  return win_error_text(what, GetLastError());
}

}  // namespace orvi
