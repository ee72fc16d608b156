/*
 * Starts programs with posix_spawn, giving them an edited copy of the test's environment and pipes
 * for their output. run_process drains stdout and stderr together until both close, then reaps the
 * child. ChildProcess keeps one output pipe, splits it into lines on demand, and kills and reaps
 * the child on destruction unless wait already did. Statuses become the exit code, or -1 when the
 * child did not exit normally.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvi::test {
namespace {

// Inherited variables named in changes are dropped, then each change with a value is appended, so
// a nullopt entry removes the variable. An entry without '=' counts whole as its name.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) result.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers alias the strings, which must outlive the spawn; the trailing nullptr ends the argv
// or envp array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int spawn(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
          int out_fd, int err_fd, std::optional<int> in_fd = std::nullopt) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without in_fd the child's standard input is /dev/null; a negative descriptor leaves descriptor
  // 0 closed.
  if (!in_fd) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else if (*in_fd < 0) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, *in_fd, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Nothing else of the test's: Asio opens sockets without close-on-exec, and a child that kept
  // a test server's listening socket (wine's own servers outlive the program) would hold its
  // port after the server stopped.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
  return pid;
}

int decode_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe descriptors themselves out of the child; only the copies dup2
  // places at 1 and 2 survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The parent closes its write ends right after the spawn; otherwise read never reaches end of
  // file and the loop below never ends.
  const int pid = spawn(program, args, env, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  // Polling both pipes together drains stderr while stdout is quiet, so a child filling one pipe
  // does not block.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error retires that pipe; fd -1 makes later passes skip it.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = decode_status(status);
  return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const EnvChanges& env, ChildStdio stdio)
    : read_chunk_(std::max<std::size_t>(1, stdio.read_chunk)) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // With merge_stderr both 1 and 2 go to the one pipe; otherwise the child's errors go to the
  // test's own standard error.
  pid_ =
      spawn(program, args, env, out_pipe[1], stdio.merge_stderr ? out_pipe[1] : 2, stdio.stdin_fd);
  ::close(out_pipe[1]);
  out_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  // status_ is set only by wait(); a child not reaped there is killed and reaped here, leaving no
  // running or zombie process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ::close(out_fd_);
}

std::optional<std::string> ChildProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered complete lines are returned before any read, even after the deadline; the newline
    // is dropped.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    // Each read takes at most read_chunk_ bytes, capped by the 4096-byte buffer; with read_chunk 1
    // every byte needs its own read. End of file or an error returns nullopt, so a final line
    // without newline is never returned.
    const ssize_t n = read(out_fd_, buf, std::min(sizeof buf, read_chunk_));
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Lines without needle are consumed and lost.
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

void ChildProcess::signal(int sig) {
  ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG turns this into a check every 10 ms until the deadline; the decoded status is cached
    // so later calls return it at once.
    const int rc = waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvi::test
