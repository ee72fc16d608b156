#pragma once
// The front door of orvi-agent-helper: command line, identity lines, one-shot permission
// modes, then the engine (headless or in the status window).

#include <optional>
#include <string>
#include <vector>

namespace orvi {

class Platform;

struct AgentOptions {
  std::string server;
  std::string config;
  bool show_id = false;
  bool nogui = false;
  bool request_screen_permission = false;
  bool check_screen_permission = false;
  bool request_accessibility_permission = false;
  bool check_accessibility_permission = false;
};

struct ParseResult {
  std::optional<AgentOptions> options;  // empty when the program should exit with `status`
  int status = 0;
};

// Help goes to standard output (status 0); a bad command line prints the usage and an error
// line on standard error (status 2).
ParseResult parse_args(const std::vector<std::string>& args);

int agent_main(const std::vector<std::string>& args, const Platform& platform);
int agent_main(int argc, char** argv);

}  // namespace orvi
