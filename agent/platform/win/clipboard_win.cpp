// The Win32 clipboard as CF_UNICODETEXT. Each call opens the clipboard for a hidden
// message-only window made for that call: EmptyClipboard without an owner window leaves a
// clipboard that SetClipboardData refuses to fill, and a window per call lets any thread
// use the clipboard.

#include <stdexcept>
#include <string>

#include "agent/platform/win/input_win.h"
#include "agent/platform/win/win_text.h"
#include "agent/platform/win/windows_api.h"

namespace orvi {
namespace {

class OpenedClipboard {
 public:
  OpenedClipboard() {
    window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (!window_) throw std::runtime_error(last_error_text("CreateWindowExW"));
    // Another program may hold the clipboard open for a moment.
    for (int attempt = 0; !OpenClipboard(window_); ++attempt) {
      if (attempt == 10) {
        const std::string error = last_error_text("OpenClipboard");
        DestroyWindow(window_);
        throw std::runtime_error(error);
      }
      Sleep(10);
    }
  }
  ~OpenedClipboard() {
    CloseClipboard();
    DestroyWindow(window_);
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;

 private:
  HWND window_ = nullptr;
};

class Win32Clipboard final : public Clipboard {
 public:
  std::string get_text() override {
    OpenedClipboard opened;
    if (CountClipboardFormats() == 0) return "";
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) throw std::runtime_error("the clipboard holds no text");
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    if (!units) throw std::runtime_error(last_error_text("GlobalLock"));
    // The text ends at its terminator, which may come before the end of the block.
    const std::size_t capacity = GlobalSize(data) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < capacity && units[length] != L'\0') ++length;
    std::string text = to_utf8(std::wstring_view(units, length));
    GlobalUnlock(data);
    return text;
  }

  void set_text(const std::string& text) override {
    const std::wstring units = to_utf16(text);
    const std::size_t bytes = (units.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) throw std::runtime_error(last_error_text("GlobalAlloc"));
    if (auto* target = static_cast<wchar_t*>(GlobalLock(memory))) {
      units.copy(target, units.size());
      target[units.size()] = L'\0';
      GlobalUnlock(memory);
    } else {
      GlobalFree(memory);
      throw std::runtime_error(last_error_text("GlobalLock"));
    }
    try {
      OpenedClipboard opened;
      if (!EmptyClipboard()) throw std::runtime_error(last_error_text("EmptyClipboard"));
      if (!SetClipboardData(CF_UNICODETEXT, memory)) {
        throw std::runtime_error(last_error_text("SetClipboardData"));
      }
    } catch (...) {
      GlobalFree(memory);
      throw;
    }
    // From here the system owns the memory.
  }
};

}  // namespace

std::unique_ptr<Clipboard> open_win_clipboard() {
  return std::make_unique<Win32Clipboard>();
}

}  // namespace orvi
