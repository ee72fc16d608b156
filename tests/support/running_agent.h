#pragma once
// An engine running on its own thread (its connection thread) for the length of a test.

#include <memory>
#include <string>
#include <thread>

#include "agent/core/desktop_agent.h"
#include "agent/platform/platform.h"

namespace orvi::test {

inline AgentConfig test_config(const std::string& server) {
  AgentConfig c;
  c.path = "/nonexistent/agent.json";
  c.server = server;
  c.device_id = "AB12-CD34";
  c.verification_code = "042917";
  c.name = "测试电脑";
  return c;
}

class RunningAgent {
 public:
  RunningAgent(const std::string& server, AgentSettings settings,
               std::unique_ptr<Platform> platform = make_native_platform())
      : platform_(std::move(platform)),
        agent_(test_config(server), *platform_, std::move(settings)),
        thread_([this] { agent_.run(); }) {}
  // Everything but the timings as the environment says.
  RunningAgent(const std::string& server, AgentTimings timings,
               std::unique_ptr<Platform> platform = make_native_platform())
      : RunningAgent(server, AgentSettings::from_environment(timings), std::move(platform)) {}
  ~RunningAgent() { stop(); }
  void stop() {
    agent_.stop();
    if (thread_.joinable()) thread_.join();
  }
  DesktopAgent& operator*() { return agent_; }
  DesktopAgent* operator->() { return &agent_; }

 private:
  std::unique_ptr<Platform> platform_;
  DesktopAgent agent_;
  std::thread thread_;
};

}  // namespace orvi::test
