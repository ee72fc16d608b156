// The macOS workspace: /usr/bin/open as an argument vector, reaped by its own watcher so the
// main thread never waits. Received files get the quarantine attribute before they are opened,
// as a browser gives it to a download, so Gatekeeper checks them the same way.

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/platform/workspace.h"
#include "host/shell/child_process.h"

namespace orvi::host {
namespace {

constexpr const char* OPEN_TOOL = "/usr/bin/open";

void run_open(std::vector<std::string> args) {
  LaunchRequest request;
  request.program = OPEN_TOOL;
  request.args = std::move(args);
  int error = 0;
  ChildProcess::spawn(request, nullptr, nullptr, nullptr, &error);
}

// True when the file carries the attribute (ours or one it had already).
bool quarantine(const std::filesystem::path& file) {
  char value[64];
  const int n = std::snprintf(value, sizeof value, "0081;%08lx;ORVI Farsee Agent;",
                              static_cast<unsigned long>(std::time(nullptr)));
  if (::setxattr(file.c_str(), "com.apple.quarantine", value, std::size_t(n), 0,
                 XATTR_CREATE | XATTR_NOFOLLOW) == 0) {
    return true;
  }
  return errno == EEXIST;
}

class MacWorkspace final : public Workspace {
 public:
  void open_folder(const std::filesystem::path& folder) override {
    run_open({std::filesystem::absolute(folder).string()});
  }
  void open_file(const std::filesystem::path& file) override {
    // Unchecked, it would open as if the user had made it.
    if (!quarantine(file)) return;
    run_open({std::filesystem::absolute(file).string()});
  }
  void reveal_file(const std::filesystem::path& file) override {
    run_open({"-R", std::filesystem::absolute(file).string()});
  }
};

}  // namespace

std::unique_ptr<Workspace> make_system_workspace() {
  return std::make_unique<MacWorkspace>();
}

}  // namespace orvi::host
