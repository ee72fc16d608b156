#include "agent/platform/win/system_info_win.h"

#include <string_view>
#include <vector>

#include "agent/platform/win/win_text.h"
#include "agent/platform/win/windows_api.h"

namespace orvi {
namespace {

std::string trim(std::string text) {
  const char* space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);  // fails on purpose, telling the size
  if (size == 0) return "";
  std::vector<wchar_t> buffer(size);
  if (!GetComputerNameExW(format, buffer.data(), &size)) return "";
  return to_utf8(std::wstring_view(buffer.data(), size));
}

std::string architecture_name() {
  SYSTEM_INFO info{};
  // The machine's own architecture, also when an x86 build runs emulated on x64 or ARM64.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    default:
      return "";
  }
}

std::string processor_name() {
  wchar_t buffer[256] = {};
  DWORD bytes = sizeof buffer;
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buffer, &bytes);
  if (status != ERROR_SUCCESS) return "";
  return trim(to_utf8(buffer));
}

}  // namespace

std::string windows_host_name() {
  std::string name = computer_name(ComputerNameDnsHostname);
  return name.empty() ? computer_name(ComputerNameNetBIOS) : name;
}

std::string windows_os_version() {
  // GetVersionExW answers what the program's manifest claims to support (6.2 for most), so
  // the true version comes from ntdll, which every process has loaded.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const FARPROC address = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (!address) return "Windows";
  // Through void(*)(), the one function type every other may be cast from without warning.
  const auto get_version = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(address));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

std::string windows_model() {
  std::string architecture = architecture_name();
  return architecture.empty() ? processor_name() : architecture;
}

}  // namespace orvi
