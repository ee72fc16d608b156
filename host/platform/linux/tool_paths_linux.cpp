#include "host/platform/host_platform.h"

namespace orvi::host {

// Looked up on PATH: the stand-in runs wherever the tools are, and the tests put recording
// fakes first on PATH. launchctl and osascript are normally missing here, which is ignored.
ToolPaths system_tool_paths() {
  return {"pkill", "launchctl", "osascript", "xdg-open"};
}

}  // namespace orvi::host

namespace orvi::host {

std::filesystem::path bundled_agent_path(const std::filesystem::path& executable_dir) {
  return executable_dir / "orvi-agent-helper";
}

}  // namespace orvi::host
