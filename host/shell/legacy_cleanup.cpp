// Leftovers of earlier installations: their launch agent and their agent processes.

#include "host/shell/app_delegate.h"

namespace orvi::host {

std::string regex_literal(std::string_view text) {
  // The characters that are special in an extended regular expression. A closing bracket or
  // brace alone is literal, and escaping it is undefined, so it stays as it is.
  std::string pattern;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[{").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::vector<std::string> legacy_process_patterns(const std::string& home) {
  std::vector<std::string> texts;
  // A home that is not an absolute path could read as an option of pkill; its two patterns
  // are left out.
  if (home.starts_with('/')) {
    texts.push_back(home +
                    "/Applications/ORVI Farsee Agent.app/Contents/MacOS/ORVI Farsee Agent --nogui");
    texts.push_back(home + "/Applications/ORVI-Farsee-Agent/run-macos.sh");
  }
  texts.push_back("agent-bin/ORVI Farsee Agent.app/Contents/MacOS/ORVI Farsee Agent --nogui");
  texts.push_back("agent-bin/orvi-agent-helper/orvi-agent-helper --nogui");
  texts.push_back("Contents/MacOS/agent-bin/orvi-agent-helper --nogui");
  texts.push_back("ORVI Farsee Helper.app/Contents/MacOS/orvi-agent-helper");
  texts.push_back("ORVI Farsee Helper.app/Contents/MacOS/ORVI Farsee Helper");
  std::vector<std::string> patterns;
  for (const auto& text : texts) patterns.push_back(regex_literal(text));
  return patterns;
}

void AppDelegate::stopLegacyAgentProcesses() {
  // Only this user's processes, and each text matched literally: a dot in a path must not
  // stand for any character of somebody else's command line.
  for (const auto& pattern : legacy_process_patterns(settings_.home)) {
    runCommand(settings_.tools.pkill, {"-U", std::to_string(settings_.uid), "-f", pattern});
  }
}

void AppDelegate::stopLegacyLaunchAgent() {
  const std::string uid = std::to_string(settings_.uid);
  runCommand(settings_.tools.launchctl,
             {"bootout", "gui/" + uid,
              settings_.home + "/Library/LaunchAgents/" + settings_.bundle_identifier + ".plist"});
  runCommand(settings_.tools.launchctl, {"remove", settings_.bundle_identifier});
  stopLegacyAgentProcesses();
}

}  // namespace orvi::host
