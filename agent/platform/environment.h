#pragma once
// What the process was started with, as UTF-8 text: the one place where the system's own text
// encoding is turned into ours. POSIX hands over bytes, taken as they are; Windows is asked
// through its wide API, since the narrow one loses every character outside the ANSI code page
// (a Chinese user name, a --config path in Cyrillic).

#include <string>
#include <vector>

namespace orvi {

// The variable's value; empty when it is unset.
std::string environment_text(const char* name);

// The command-line arguments without the program name. `argc` and `argv` are main's; Windows
// reads its wide command line instead.
std::vector<std::string> program_arguments(int argc, char** argv);

// Opens the null device on standard input, output or error where the process was started
// without one, before anything else opens a file: otherwise the next socket or event descriptor
// takes that number, and whatever reads standard input (the host bridge) or writes a log line
// would use it. Nothing to do on Windows.
void keep_standard_streams_open();

}  // namespace orvi
