#include "host/platform/host_platform.h"

namespace orvi::host {

ToolPaths system_tool_paths() {
  return {"/usr/bin/pkill", "/bin/launchctl", "/usr/bin/osascript", "/usr/bin/open"};
}

}  // namespace orvi::host

namespace orvi::host {

std::filesystem::path bundled_agent_path(const std::filesystem::path& executable_dir) {
  // Contents/MacOS/<app> → Contents/Resources/agent-bin/orvi-agent-helper
  return executable_dir.parent_path() / "Resources" / "agent-bin" / "orvi-agent-helper";
}

}  // namespace orvi::host
