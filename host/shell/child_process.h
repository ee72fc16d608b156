#pragma once
// Child processes of the host: started from argument vectors (never through a shell), with
// every descriptor of ours closed on exec, signal dispositions reset to the defaults, and
// reaped by a watcher of their own. A child is never signalled once reaped, so a reused
// process ID is never hit.
//
// Threads: one watcher per child ("host::reap") waits for its exit, reaps it and calls the
// exit callback there; terminate() adds one more that sends SIGKILL if the grace runs out.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/c_handle.h"

namespace orvi::host {

using Fd = c_handle<int, ::close, -1>;
using Millis = std::chrono::milliseconds;

// A pipe whose two ends are closed on exec.
struct Pipe {
  Fd read;
  Fd write;
};
std::optional<Pipe> make_pipe();

struct LaunchRequest {
  // A path; a name without '/' is looked up on PATH.
  std::string program;
  // After argv[0] (which is `program`).
  std::vector<std::string> args;
  // Added to, or replacing in, the host's own environment.
  std::map<std::string, std::string> env;
  enum class Input { inherit, dev_null, pipe } input = Input::dev_null;
  // Output: both streams into one pipe, or both to /dev/null.
  enum class Output { merged_pipe, dev_null } output = Output::dev_null;
};

class ChildProcess {
 public:
  struct State;
  // Runs on the watcher thread after the child has been reaped.
  using ExitCallback = std::function<void()>;

  // The child's ends of the pipes are closed here; `stdin_write` and `output_read` receive
  // ours when the request asks for pipes. Empty with `error` set when the launch fails.
  static std::shared_ptr<ChildProcess> spawn(const LaunchRequest& request, ExitCallback on_exit,
                                             Fd* stdin_write, Fd* output_read, int* error);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const;
  // Raw wait status once reaped.
  std::optional<int> wait_status() const;
  // Sends `sig` unless the child has been reaped.
  void signal(int sig);
  // SIGTERM now; SIGKILL if it still runs after `grace`. Returns at once.
  void terminate(Millis grace);
  // True once the child has been reaped, waiting up to `timeout`.
  bool wait_for(Millis timeout) const;
  // Until the child has been reaped.
  void wait() const;

  // Every child not yet reaped: SIGTERM, then SIGKILL after `grace`, then waits for all to be
  // reaped. Run when the host quits, so that no child outlives it.
  static void terminate_all(Millis grace);

 private:
  ChildProcess(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// A short-lived run: output read while waiting (at most `keep_bytes` kept, the rest read and
// dropped), killed and reaped at `deadline`.
struct RunResult {
  bool launched = false;
  bool timed_out = false;
  std::optional<int> wait_status;
  std::string output;
};
RunResult run_to_end(const LaunchRequest& request, Millis deadline,
                     std::size_t keep_bytes = 1 << 20);

}  // namespace orvi::host
