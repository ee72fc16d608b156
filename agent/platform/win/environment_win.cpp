#include <memory>

#include "agent/platform/environment.h"
#include "agent/platform/win/win_text.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace orvi {

std::string environment_text(const char* name) {
  const std::wstring wide_name = to_utf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return "";
    // Too small: the answer is the size needed, terminator included.
    if (length >= value.size()) {
      value.resize(length);
      continue;
    }
    value.resize(length);
    return to_utf8(value);
  }
}

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
  // main's narrow argv is already in the ANSI code page, with every other character lost.
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  std::vector<std::string> args;
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide.get()[i]));
  return args;
}

void keep_standard_streams_open() {}

}  // namespace orvi
