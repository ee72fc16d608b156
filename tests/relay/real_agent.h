#pragma once
// The real agent started against a relay for the relay's end-to-end tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace orvi::test {

struct RealAgent {
  std::unique_ptr<ChildProcess> process;
  std::string id;
  std::string code;
};

// Starts `binary` (the agent, headless) against `server_url` with its home and configuration in
// `home` and its screen on `display`, reads its identity off its first lines and waits until it
// says it is online.
inline void start_real_agent(RealAgent& agent, const std::string& binary,
                             const std::string& server_url, const std::filesystem::path& home,
                             const std::string& display) {
  using namespace std::chrono_literals;
  agent.process = std::make_unique<ChildProcess>(
      binary,
      std::vector<std::string>{"--server", server_url, "--nogui", "--config",
                               (home / "agent.json").string()},
      EnvChanges{{"HOME", home.string()}, {"DISPLAY", display}});
  auto id_line = agent.process->wait_for_line("设备 ID: ", 10s);
  auto code_line = agent.process->wait_for_line("验证码: ", 10s);
  ASSERT_TRUE(id_line && code_line);
  agent.id = id_line->substr(id_line->find(": ") + 2);
  agent.code = code_line->substr(code_line->find(": ") + 2);
  ASSERT_TRUE(agent.process->wait_for_line("device online id=" + agent.id, 10s));
}

}  // namespace orvi::test
