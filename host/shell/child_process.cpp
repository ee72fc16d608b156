#include "host/shell/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent/platform/thread_name.h"

extern char** environ;

namespace orvi::host {

struct ChildProcess::State {
  pid_t pid = -1;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool reaped = false;
  int status = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// Pipes are made and children spawned under one lock, so that where a pipe cannot be made
// close-on-exec in one call no child of ours inherits it in between.
std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::shared_ptr<ChildProcess::State>>& registry() {
  static auto* states = new std::set<std::shared_ptr<ChildProcess::State>>;
  return *states;
}

void send_unless_reaped(ChildProcess::State& state, int sig) {
  std::lock_guard lock(state.mutex);
  if (!state.reaped) ::kill(state.pid, sig);
}

// Waits without reaping, then reaps under the lock that signal senders take: between the two
// the child is a zombie, which a signal cannot reach but whose ID cannot be reused either.
void watch(std::shared_ptr<ChildProcess::State> state, ChildProcess::ExitCallback on_exit) {
  set_thread_name("host::reap");
  siginfo_t info{};
  while (::waitid(P_PID, state->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(state->mutex);
    int status = 0;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->status = status;
    state->reaped = true;
  }
  state->cv.notify_all();
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(state);
  }
  if (on_exit) on_exit();
}

bool wait_reaped(const ChildProcess::State& state, Clock::time_point deadline) {
  std::unique_lock lock(state.mutex);
  return state.cv.wait_until(lock, deadline, [&] { return state.reaped; });
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (!changes.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::optional<Pipe> make_pipe_locked() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
#else
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

std::optional<Pipe> make_pipe() {
  std::lock_guard lock(spawn_mutex());
  return make_pipe_locked();
}

std::shared_ptr<ChildProcess> ChildProcess::spawn(const LaunchRequest& request,
                                                  ExitCallback on_exit, Fd* stdin_write,
                                                  Fd* output_read, int* error) {
  std::lock_guard spawn_lock(spawn_mutex());
  auto fail = [error](int code) {
    if (error) *error = code;
    return std::shared_ptr<ChildProcess>();
  };

  std::optional<Pipe> input;
  std::optional<Pipe> output;
  if (request.input == LaunchRequest::Input::pipe && !(input = make_pipe_locked()))
    return fail(errno);
  if (request.output == LaunchRequest::Output::merged_pipe && !(output = make_pipe_locked())) {
    return fail(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (request.input) {
    case LaunchRequest::Input::inherit:
      break;
    case LaunchRequest::Input::dev_null:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case LaunchRequest::Input::pipe:
      posix_spawn_file_actions_adddup2(&actions, input->read.get(), 0);
      break;
  }
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, output->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, output->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }

  // The host ignores SIGPIPE and its threads may block signals; a child must not inherit
  // either, or an agent writing into a closed pipe would spin instead of ending.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts{request.program};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = environment_with(request.env);
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);

  pid_t pid = -1;
  const bool search = request.program.find('/') == std::string::npos;
  const int result = search ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes,
                                             argv.data(), envp.data())
                            : ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes,
                                            argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return fail(result);

  auto state = std::make_shared<State>();
  state->pid = pid;
  {
    std::lock_guard lock(registry_mutex());
    registry().insert(state);
  }
  std::thread(watch, state, std::move(on_exit)).detach();
  if (input && stdin_write) *stdin_write = std::move(input->write);
  if (output && output_read) *output_read = std::move(output->read);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(state)));
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::running() const {
  std::lock_guard lock(state_->mutex);
  return !state_->reaped;
}

std::optional<int> ChildProcess::wait_status() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) return std::nullopt;
  return state_->status;
}

void ChildProcess::signal(int sig) {
  send_unless_reaped(*state_, sig);
}

void ChildProcess::terminate(Millis grace) {
  send_unless_reaped(*state_, SIGTERM);
  std::thread([state = state_, deadline = Clock::now() + grace] {
    set_thread_name("host::kill");
    if (!wait_reaped(*state, deadline)) send_unless_reaped(*state, SIGKILL);
  }).detach();
}

bool ChildProcess::wait_for(Millis timeout) const {
  return wait_reaped(*state_, Clock::now() + timeout);
}

void ChildProcess::wait() const {
  wait_reaped(*state_, Clock::time_point::max());
}

void ChildProcess::terminate_all(Millis grace) {
  std::vector<std::shared_ptr<State>> states;
  {
    std::lock_guard lock(registry_mutex());
    states.assign(registry().begin(), registry().end());
  }
  for (auto& state : states) send_unless_reaped(*state, SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (auto& state : states) {
    if (!wait_reaped(*state, deadline)) send_unless_reaped(*state, SIGKILL);
  }
  for (auto& state : states) wait_reaped(*state, Clock::time_point::max());
}

RunResult run_to_end(const LaunchRequest& request, Millis deadline, std::size_t keep_bytes) {
  RunResult result;
  Fd output;
  auto child = ChildProcess::spawn(request, nullptr, nullptr, &output, nullptr);
  if (!child) return result;
  result.launched = true;
  const auto end = Clock::now() + deadline;

  if (output) {
    char buffer[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      pollfd poll_fd{output.get(), POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t room = keep_bytes - std::min(keep_bytes, result.output.size());
      result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  if (!result.timed_out && !child->wait_for(std::chrono::duration_cast<Millis>(
                               std::max(end - Clock::now(), Clock::duration::zero())))) {
    result.timed_out = true;
  }
  if (result.timed_out) {
    child->signal(SIGKILL);
    child->wait();
  }
  result.wait_status = child->wait_status();
  return result;
}

}  // namespace orvi::host
