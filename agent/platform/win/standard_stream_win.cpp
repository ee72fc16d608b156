#include <algorithm>

#include "agent/platform/standard_stream.h"
#include "agent/platform/win/win_text.h"

namespace orvi {

// The C runtime's streams would translate line ends and, on a console, read the bytes in the
// console's code page. A pipe or file gets the UTF-8 bytes through WriteFile; a console gets
// the same text as UTF-16 through WriteConsoleW, which shows it right under any code page.
void write_standard_stream(StandardStream stream, std::string_view bytes) {
  const HANDLE handle =
      GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = to_utf16(bytes);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16 * 1024));
      // A surrogate pair stays in one piece.
      if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
      if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) {
      return;  // nobody reads any more; nothing to tell
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace orvi
