#include "agent/platform/win/win_text.h"

#include <climits>

namespace orvi {

std::string to_utf8(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return "";
  const int wide_size = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_size, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_utf16(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return L"";
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (wide_size <= 0) return L"";
  std::wstring out(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), wide_size);
  return out;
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
