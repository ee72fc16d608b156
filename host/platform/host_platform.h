#pragma once
// What the host needs of its system besides POSIX processes: the two privacy permissions and
// the system tools it runs. One implementation per OS; the Linux stand-in's permissions are
// states that an option, the request buttons and the tests set.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/mac/mac_frameworks.h"

namespace orvi::host {

class PermissionProbes {
 public:
  virtual ~PermissionProbes() = default;
  // Screen Recording, without prompting (CGPreflightScreenCaptureAccess).
  virtual bool screen_trusted() = 0;
  // Accessibility, without prompting (AXIsProcessTrusted).
  virtual bool input_trusted() = 0;
  // CGRequestScreenCaptureAccess: may prompt; whether access is granted now.
  virtual bool request_screen() = 0;
  // AXIsProcessTrustedWithOptions with the prompt option: whether trusted now.
  virtual bool request_input() = 0;
};

// The frameworks loaded at run time, as the agent loads them; a missing function reads as
// "not granted".
std::unique_ptr<PermissionProbes> make_mac_permission_probes(MacFrameworkPaths paths = {});

// The Linux stand-in: states held here. A request grants, as a user answering the system's
// prompt would.
class SettablePermissions final : public PermissionProbes {
 public:
  SettablePermissions(bool screen, bool input) : screen_(screen), input_(input) {}
  bool screen_trusted() override { return screen_; }
  bool input_trusted() override { return input_; }
  bool request_screen() override { return screen_ = true; }
  bool request_input() override { return input_ = true; }
  void set_screen(bool granted) { screen_ = granted; }
  void set_input(bool granted) { input_ = granted; }

 private:
  std::atomic<bool> screen_;
  std::atomic<bool> input_;
};

// The permissions orvi-host uses, given its command line.
std::unique_ptr<PermissionProbes> make_host_permissions(const std::vector<std::string>& args);

// Where the agent program lies, given the folder of the host's own executable: inside the
// bundle on macOS ("Contents/Resources/agent-bin"), beside orvi-host on Linux.
std::filesystem::path bundled_agent_path(const std::filesystem::path& executable_dir);

// System tools. Absolute paths on macOS; names looked up on PATH on Linux.
struct ToolPaths {
  std::string pkill;
  std::string launchctl;
  std::string osascript;
  // Opens a URL with the system's handler ("open" on macOS, "xdg-open" on Linux).
  std::string open_url;
};
ToolPaths system_tool_paths();

}  // namespace orvi::host
