#include "agent/platform/posix/system_info_posix.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace orvi {
namespace {

std::optional<utsname> system_names() {
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  return names;
}

// os-release values may be quoted and backslash-escaped like shell words.
std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

std::string pretty_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "PRETTY_NAME=";
      if (line.compare(0, key.size(), key) == 0) return unquote(line.substr(key.size()));
    }
    return "";
  }
  return "";
}

std::string trim(std::string text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// What the kernel calls the processor, for machines whose uname names no hardware type.
std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon));
    if (key == "model name" || key == "Processor" || key == "cpu model") {
      return trim(line.substr(colon + 1));
    }
  }
  return "";
}

}  // namespace

std::string posix_host_name() {
  // Host names are at most 255 bytes; the last byte keeps the text terminated even where
  // gethostname() truncates silently.
  char buffer[257] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
  return buffer;
}

std::string posix_os_version() {
  auto names = system_names();
  std::string kernel;
  if (names) kernel = std::string(names->sysname) + " " + names->release;
  std::string distribution = pretty_name();
  if (!distribution.empty()) return kernel.empty() ? distribution : distribution + ", " + kernel;
  if (names) return kernel + " " + names->version;
  return "";
}

std::string posix_model() {
  auto names = system_names();
  std::string machine = names ? names->machine : "";
  return machine.empty() ? processor_name() : machine;
}

std::string posix_system_name() {
  auto names = system_names();
  if (!names) return "";
  std::string name = names->sysname;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace orvi
