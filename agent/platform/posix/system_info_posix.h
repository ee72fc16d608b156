#pragma once
// Host facts as a POSIX system reports them (Linux, macOS, other Unix).

#include <string>

namespace orvi {

// gethostname(); empty when the system reports none.
std::string posix_host_name();
// One line naming the system with release and version: the distribution's PRETTY_NAME from
// os-release followed by the kernel name and release ("Debian GNU/Linux 12 (bookworm), Linux
// 6.1.0-18-amd64"); without os-release, uname's name, release and version.
std::string posix_os_version();
// The machine's hardware type (uname machine), else the processor name; empty when unknown.
std::string posix_model();
// uname sysname in lower case; empty when unknown.
std::string posix_system_name();

}  // namespace orvi
