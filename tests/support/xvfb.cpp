/*
 * Forks and execs Xvfb with -displayfd, so the server picks a free display and writes its number
 * to descriptor 3, which the parent reads up to a newline. The child is bound to its parent by the
 * parent-death signal and keeps no descriptor but /dev/null and that pipe. stop_server ends the
 * server when the object is destroyed.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvi::test {
namespace {

// The descriptor the server writes its display number to, in the child.
constexpr int kDisplayFd = 3;

void stop_server(int pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Polls for exit every 10 ms; a server still running 5 s after SIGTERM is killed and reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Xvfb::Xvfb(const std::string& geometry) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(kDisplayFd),
                                "-screen",   "0",          geometry,
                                "-nolisten", "tcp",        "-noreset"};
  // argv is built before fork, since the child may make only async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Other test threads may hold locks: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, in which case no signal would come, so
    // the child quits.
    if (getppid() != parent) _exit(127);
    const int null_in = open("/dev/null", O_RDONLY);
    const int null_out = open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) _exit(127);
    dup2(null_in, 0);
    dup2(null_out, 1);
    dup2(null_out, 2);
    // dup2 onto the same descriptor would leave its close-on-exec flag set, so the flag is cleared
    // instead.
    if (fds[1] == kDisplayFd) {
      fcntl(kDisplayFd, F_SETFD, 0);
    } else {
      dup2(fds[1], kDisplayFd);  // the copy does not close on exec
    }
    // Closes every descriptor above 3, so the server holds only 0 to 3.
    close_range(kDisplayFd + 1, ~0U, 0);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  pid_ = pid;
  std::string number;
  char c;
  // Each byte waits up to 10 s; a time-out, EOF from a server that died, or an error ends the read
  // with what came so far.
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  // No number means the server did not start; it is killed and reaped here because the destructor
  // will not run after a throw.
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  stop_server(pid_);
}

}  // namespace orvi::test
