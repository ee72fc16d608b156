#pragma once
// The front door of orvi-agent-helper: command line, identity lines, one-shot permission
// modes, then the engine (headless or in the status window).

#include <optional>
#include <string>
#include <vector>

namespace orvi {

struct AgentConfig;
class Platform;

// The desktop status window as the entry sees it. A build with a GUI toolkit supplies one
// (agent/window); without one, or when it cannot open here, the agent runs headless.
class StatusWindow {
 public:
  virtual ~StatusWindow() = default;
  // Whether a window can be opened here at all. Asked before the toolkit starts, because a
  // toolkit that cannot reach its display ends the process.
  virtual bool available() = 0;
  // Shows the window, which runs the engine, until the user confirms closing it or
  // interrupt() is called; returns the exit status.
  virtual int run(const AgentConfig& config, const Platform& platform) = 0;
  // From any thread, also before or after run(): ends run() without asking the user.
  virtual void interrupt() = 0;
};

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

// `window` is null when this build has no status window.
int agent_main(const std::vector<std::string>& args, const Platform& platform,
               StatusWindow* window = nullptr);
int agent_main(int argc, char** argv, StatusWindow* window = nullptr);

}  // namespace orvi
