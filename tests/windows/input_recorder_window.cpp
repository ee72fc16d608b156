// orvi-test-window.exe: a full-screen window that records the input it receives, one line per
// event, so the Windows agent's input tests (run under wine) can check what the agent injected.
//
// Usage: orvi-test-window.exe --log <path> [--rects "x,y,w,h,RRGGBB;x,y,w,h,RRGGBB;..."] [--blink]
//
// --blink changes the colour of a 64×64 square in the top left corner every 50 ms, so that every
// grab of the screen differs from the one before.
//
// The window covers the primary screen from (0,0) on a black background with the given rectangles
// painted on it, takes the foreground and the keyboard focus, and appends UTF-8 lines to the log:
//   ready <x> <y> <w> <h>                once painted and in the foreground
//   down|up <left|right|middle> <x> <y>  screen coordinates
//   move <x> <y>                         only while a button is held
//   wheel|hwheel <delta> <x> <y>
//   keydown|keyup <vk>                   decimal virtual-key code, system keys included
//   char <text> | char U+XXXX            typed character; control characters as code points
//   paste <text> | paste-empty           clipboard text read when Ctrl+V goes down
//                                        (\n, \r and \ escaped as \n, \r, \\)
//   clipboard-error <code>               the clipboard could not be opened
// Every line is written with one WriteFile call on a handle opened for appending and shared for
// reading, so a reader sees whole lines as soon as they happen.
//
// Exit codes: 0 after the window is closed, 2 for bad arguments or a log that cannot be opened.

// The agent's way into windows.h and its UTF-16 to UTF-8 conversion; windows.h comes before the
// other Win32 headers, which rely on it.
#include "agent/platform/win/win_text.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvi::to_utf8;

constexpr UINT_PTR kReadyTimer = 1;
constexpr UINT_PTR kBlinkTimer = 2;
constexpr UINT kBlinkMs = 50;
constexpr RECT kBlinkSquare{0, 0, 64, 64};
constexpr UINT kReadyCheckMs = 10;
constexpr int kClipboardAttempts = 10;
constexpr DWORD kClipboardRetryMs = 5;

struct ColouredRect {
  RECT rect;
  COLORREF colour;
};

struct Recorder {
  HANDLE log = INVALID_HANDLE_VALUE;
  std::vector<ColouredRect> rects;
  bool painted = false;
  bool ready = false;
  bool blink = false;
  unsigned blinks = 0;
  bool have_last_move = false;
  POINT last_move{};
  wchar_t pending_high_surrogate = 0;
};

Recorder g_recorder;

void write_line(std::string line) {
  line += '\n';
  DWORD written = 0;
  // One write per line: the handle appends, so a line never interleaves with another one.
  WriteFile(g_recorder.log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void report_usage_error(const std::string& message) {
  // A GUI program has no console, but a parent that redirected our standard error still gets it.
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const std::string line =
      "orvi-test-window: " + message +
      "\nusage: orvi-test-window.exe --log <path> [--rects \"x,y,w,h,RRGGBB;...\"] [--blink]\n";
  DWORD written = 0;
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool parse_int(std::wstring_view text, long& out) {
  if (text.empty() || text.size() > 9) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == L'-') {
    negative = true;
    i = 1;
    if (text.size() == 1) return false;
  }
  long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    value = value * 10 + (text[i] - L'0');
  }
  out = negative ? -value : value;
  return true;
}

bool parse_colour(std::wstring_view text, COLORREF& out) {
  if (text.size() != 6) return false;
  unsigned long rgb = 0;
  for (wchar_t c : text) {
    int digit;
    if (c >= L'0' && c <= L'9') {
      digit = c - L'0';
    } else if (c >= L'a' && c <= L'f') {
      digit = c - L'a' + 10;
    } else if (c >= L'A' && c <= L'F') {
      digit = c - L'A' + 10;
    } else {
      return false;
    }
    rgb = rgb * 16 + static_cast<unsigned long>(digit);
  }
  out = RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  return true;
}

std::vector<std::wstring_view> split(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::wstring_view::npos ? end : end - start));
    if (end == std::wstring_view::npos) return parts;
    start = end + 1;
  }
}

// "x,y,w,h,RRGGBB;..." with empty items (a trailing ';') skipped.
bool parse_rects(std::wstring_view spec, std::vector<ColouredRect>& out) {
  for (std::wstring_view item : split(spec, L';')) {
    if (item.empty()) continue;
    const std::vector<std::wstring_view> fields = split(item, L',');
    if (fields.size() != 5) return false;
    long x, y, w, h;
    COLORREF colour;
    if (!parse_int(fields[0], x) || !parse_int(fields[1], y) || !parse_int(fields[2], w) ||
        !parse_int(fields[3], h) || w <= 0 || h <= 0 || !parse_colour(fields[4], colour)) {
      return false;
    }
    out.push_back({RECT{x, y, x + w, y + h}, colour});
  }
  return true;
}

std::string escape_paste(std::wstring_view text) {
  std::string out;
  for (char c : to_utf8(text)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      // A bare carriage return would end the line for most readers too.
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void log_clipboard(HWND hwnd) {
  // wine shares the clipboard with X, so another process may hold it for a moment.
  bool opened = false;
  DWORD error = 0;
  for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
    if (OpenClipboard(hwnd)) {
      opened = true;
      break;
    }
    error = GetLastError();
    Sleep(kClipboardRetryMs);
  }
  if (!opened) {
    write_line("clipboard-error " + std::to_string(error));
    return;
  }
  std::wstring text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      // The block may be larger than the text; the text ends at the first NUL.
      const size_t capacity = GlobalSize(data) / sizeof(wchar_t);
      size_t length = 0;
      while (length < capacity && chars[length] != L'\0') ++length;
      text.assign(chars, length);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  write_line(text.empty() ? std::string("paste-empty") : "paste " + escape_paste(text));
}

void log_char(wchar_t unit) {
  char code[16];
  if (IS_HIGH_SURROGATE(unit)) {
    if (g_recorder.pending_high_surrogate != 0) {
      std::snprintf(code, sizeof code, "U+%04X", g_recorder.pending_high_surrogate);
      write_line(std::string("char ") + code);
    }
    g_recorder.pending_high_surrogate = unit;
    return;
  }
  if (IS_LOW_SURROGATE(unit) && g_recorder.pending_high_surrogate != 0) {
    const wchar_t pair[2] = {g_recorder.pending_high_surrogate, unit};
    g_recorder.pending_high_surrogate = 0;
    write_line("char " + to_utf8(std::wstring_view(pair, 2)));
    return;
  }
  if (g_recorder.pending_high_surrogate != 0) {
    std::snprintf(code, sizeof code, "U+%04X", g_recorder.pending_high_surrogate);
    write_line(std::string("char ") + code);
    g_recorder.pending_high_surrogate = 0;
  }
  // Control characters and unpaired surrogates have no printable UTF-8 form.
  if (unit < 0x20 || unit == 0x7f || IS_LOW_SURROGATE(unit)) {
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(unit));
    write_line(std::string("char ") + code);
    return;
  }
  write_line("char " + to_utf8(std::wstring_view(&unit, 1)));
}

POINT screen_point(HWND hwnd, LPARAM lparam) {
  POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  ClientToScreen(hwnd, &point);
  return point;
}

std::string point_text(POINT point) {
  return std::to_string(point.x) + " " + std::to_string(point.y);
}

constexpr WPARAM kAnyButton = MK_LBUTTON | MK_RBUTTON | MK_MBUTTON;

void on_button(HWND hwnd, const char* button, bool down, WPARAM wparam, LPARAM lparam) {
  const POINT point = screen_point(hwnd, lparam);
  write_line(std::string(down ? "down " : "up ") + button + " " + point_text(point));
  if (down) {
    SetCapture(hwnd);
    g_recorder.last_move = point;
    g_recorder.have_last_move = true;
  } else if ((wparam & kAnyButton) == 0) {
    // Another button still held keeps the drag (and the capture) going.
    ReleaseCapture();
  }
}

void on_mouse_move(HWND hwnd, WPARAM wparam, LPARAM lparam) {
  if ((wparam & kAnyButton) == 0) return;
  const POINT point = screen_point(hwnd, lparam);
  // Windows repeats WM_MOUSEMOVE for an unchanged position (capture changes, timers); only real
  // moves are of interest.
  if (g_recorder.have_last_move && point.x == g_recorder.last_move.x &&
      point.y == g_recorder.last_move.y) {
    return;
  }
  g_recorder.last_move = point;
  g_recorder.have_last_move = true;
  write_line("move " + point_text(point));
}

void on_wheel(const char* name, WPARAM wparam, LPARAM lparam) {
  // Wheel messages carry screen coordinates already.
  const POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  write_line(std::string(name) + " " + std::to_string(GET_WHEEL_DELTA_WPARAM(wparam)) + " " +
             point_text(point));
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  for (const ColouredRect& item : g_recorder.rects) {
    if (HBRUSH brush = CreateSolidBrush(item.colour)) {
      FillRect(dc, &item.rect, brush);
      DeleteObject(brush);
    }
  }
  if (g_recorder.blink) {
    const unsigned n = g_recorder.blinks;
    if (HBRUSH brush = CreateSolidBrush(RGB(n * 37 % 256, n * 91 % 256, n * 151 % 256))) {
      FillRect(dc, &kBlinkSquare, brush);
      DeleteObject(brush);
    }
  }
  EndPaint(hwnd, &ps);
  GdiFlush();
  if (!g_recorder.painted) {
    g_recorder.painted = true;
    // A timer message only arrives once the queue has gone idle, and wine copies the window's
    // pixels to the X server when it goes idle, so "ready" follows the paint reaching the screen.
    SetTimer(hwnd, kReadyTimer, kReadyCheckMs, nullptr);
    if (g_recorder.blink) SetTimer(hwnd, kBlinkTimer, kBlinkMs, nullptr);
  }
}

void check_ready(HWND hwnd) {
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  if (GetForegroundWindow() != hwnd || GetFocus() != hwnd) return;  // the timer tries again
  KillTimer(hwnd, kReadyTimer);
  g_recorder.ready = true;
  RECT rect;
  GetWindowRect(hwnd, &rect);
  write_line("ready " + std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
             std::to_string(rect.right - rect.left) + " " + std::to_string(rect.bottom - rect.top));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills the whole client area
    case WM_TIMER:
      if (wparam == kReadyTimer && !g_recorder.ready) check_ready(hwnd);
      if (wparam == kBlinkTimer) {
        ++g_recorder.blinks;
        InvalidateRect(hwnd, &kBlinkSquare, FALSE);
      }
      return 0;

    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      on_button(hwnd, "left", true, wparam, lparam);
      return 0;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      on_button(hwnd, "right", true, wparam, lparam);
      return 0;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
      on_button(hwnd, "middle", true, wparam, lparam);
      return 0;
    case WM_LBUTTONUP:
      on_button(hwnd, "left", false, wparam, lparam);
      return 0;
    case WM_RBUTTONUP:
      on_button(hwnd, "right", false, wparam, lparam);
      return 0;
    case WM_MBUTTONUP:
      on_button(hwnd, "middle", false, wparam, lparam);
      return 0;
    case WM_MOUSEMOVE:
      on_mouse_move(hwnd, wparam, lparam);
      return 0;
    case WM_MOUSEWHEEL:
      on_wheel("wheel", wparam, lparam);
      return 0;
    case WM_MOUSEHWHEEL:
      on_wheel("hwheel", wparam, lparam);
      return 0;

    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      write_line("keydown " + std::to_string(wparam));
      if (message == WM_KEYDOWN && wparam == 'V' && GetKeyState(VK_CONTROL) < 0) {
        // The agent puts its text back moments after the keystroke, so read it right now.
        log_clipboard(hwnd);
      }
      return 0;  // keeps DefWindowProc from opening the window menu on Alt or F10
    case WM_KEYUP:
    case WM_SYSKEYUP:
      write_line("keyup " + std::to_string(wparam));
      return 0;
    case WM_CHAR:
      log_char(static_cast<wchar_t>(wparam));
      return 0;
    case WM_SYSCHAR:
    case WM_SYSDEADCHAR:
      return 0;  // Alt+letter would otherwise look for a menu and beep
    case WM_SYSCOMMAND:
      if ((wparam & 0xfff0) == SC_KEYMENU) return 0;
      break;

    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  const wchar_t* log_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg = argv[i];
    if (arg == L"--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (arg == L"--rects" && i + 1 < argc) {
      if (!parse_rects(argv[++i], g_recorder.rects)) {
        report_usage_error("bad --rects value: " + to_utf8(argv[i]));
        return 2;
      }
    } else if (arg == L"--blink") {
      g_recorder.blink = true;
    } else {
      report_usage_error("unexpected argument: " + to_utf8(arg));
      return 2;
    }
  }
  if (log_path == nullptr) {
    report_usage_error("--log is required");
    return 2;
  }
  g_recorder.log = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_recorder.log == INVALID_HANDLE_VALUE) {
    report_usage_error("cannot open the log (error " + std::to_string(GetLastError()) + ")");
    return 2;
  }
  LocalFree(argv);

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;  // no CS_DBLCLKS: a double click is two clicks
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  window_class.lpszClassName = L"OrviTestWindow";
  if (RegisterClassExW(&window_class) == 0) return 1;

  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"ORVI test window",
                              WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                              instance, nullptr);
  if (hwnd == nullptr) return 1;
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  UpdateWindow(hwnd);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  CloseHandle(g_recorder.log);
  return static_cast<int>(msg.wParam);
}
