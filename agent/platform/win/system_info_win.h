#pragma once
// Host facts as Windows reports them.

#include <string>

namespace orvi {

// The DNS host name (GetComputerNameExW), UTF-8; empty when the system reports none.
std::string windows_host_name();
// "Windows <major>.<minor>.<build>", the true version from RtlGetVersion; "Windows" alone
// when ntdll does not tell.
std::string windows_os_version();
// The native processor architecture ("AMD64", "ARM64", "x86", ...), else the processor's
// name from the registry; empty when neither is known.
std::string windows_model();

}  // namespace orvi
