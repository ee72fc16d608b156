#pragma once
// Child processes for tests: run a program to completion, or keep one running and read its
// standard output line by line.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvi::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Environment changes for the child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env = {});

// What a child's standard streams are.
struct ChildStdio {
  // Standard input: /dev/null when std::nullopt; -1 leaves it closed; else this descriptor.
  std::optional<int> stdin_fd;
  // Standard error into the same pipe as standard output, as the host app reads the agent.
  bool merge_stderr = false;
  // How many bytes each read of the output takes at most.
  std::size_t read_chunk = 4096;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const EnvChanges& env = {}, ChildStdio stdio = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next whole line of standard output, waiting up to `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle`; returns it.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits for the exit; std::nullopt on time-out. Exit code, or -1 after a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::size_t read_chunk_ = 4096;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace orvi::test
