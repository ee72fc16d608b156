#include <string>

#include "agent/platform/thread_name.h"
#include "agent/platform/win/windows_api.h"

namespace orvi {

void set_thread_name(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep unnamed threads.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC address = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (!address) return;
  const auto set_description =
      reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(address));
  // Thread names are ASCII (agent::capture, ...), so widening byte by byte is exact.
  const std::string narrow(name);
  const std::wstring wide(narrow.begin(), narrow.end());
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace orvi
