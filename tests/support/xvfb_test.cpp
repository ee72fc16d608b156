// The private X server of the X tests, seen from a test that crashes while it runs.

#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace orvi::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Running and not a zombie: a server left behind may be reparented to a process that never
// reaps it.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state_at = line.rfind(')') + 2;
  return state_at < line.size() && line[state_at] != 'Z' && line[state_at] != 'X';
}

TEST(Xvfb, ACrashingTestLeavesItsOutputClosedAndNoServerRunning) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char program[] = XVFB_CRASH_CHILD;
  char* argv[] = {program, nullptr};
  pid_t child = -1;
  const int rc = posix_spawn(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  // Everything the child wrote, up to the end of its output or the deadline.
  std::string text;
  bool ended = false;
  const auto deadline = Clock::now() + 20s;
  while (!ended && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0)
      ended = true;
    else
      text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);

  std::istringstream fields(text);
  std::string display;
  int server = -1;
  fields >> display >> server;
  ASSERT_GT(server, 0) << "the child printed: " << text;
  struct Reaper {
    int pid;
    ~Reaper() {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  } reaper{server};

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_TRUE(ended) << "the server of " << display << " still holds the crashed test's output";
  const auto gone_by = Clock::now() + 10s;
  while (alive(server) && Clock::now() < gone_by) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(server)) << "the server of " << display << " outlived the crashed test";
}

}  // namespace
}  // namespace orvi::test
