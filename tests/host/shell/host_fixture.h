#pragma once
// What the host's shell tests share: a delegate on the manual clock with a recording input
// worker and settable permissions, fake agents and fake system tools written as scripts into a
// temporary folder, and checks that the host leaked no child and no descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/shell/app_delegate.h"
#include "tests/host/shell/manual_scheduler.h"
#include "tests/support/temp_dir.h"

namespace orvi::host::test {

using namespace std::chrono_literals;

// Every command, release and close as it arrives, in order.
class RecordingInputWorker final : public InputWorker {
 public:
  void post(std::string command) override {
    std::lock_guard lock(mutex_);
    events_.push_back("post " + command);
  }
  void release_held_button() override {
    std::lock_guard lock(mutex_);
    events_.push_back("release");
  }
  void close() override {
    std::lock_guard lock(mutex_);
    events_.push_back("close");
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body;
  ::chmod(path.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Descriptors of this process that a child would inherit.
inline std::set<int> inheritable_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// True when no child of this process has ended without being reaped.
inline bool no_zombie_children() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // no children
  return info.si_pid == 0;
}

inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The fake agent. "--show-id" prints an identity (FAKE_SHOW_ID=big adds 70 KiB first, =hang
// then never exits). "--nogui" records its arguments, bridge variables and descriptors in
// FAKE_AGENT_DIR, then obeys lines on its standard input:
//   say:TEXT   prints TEXT as a line       half:      prints the first bytes of "中", then,
//   quit       exits with status 3                    a moment later, the rest and "文"
// FAKE_AGENT=stubborn ignores SIGTERM (and prints a last line when it gets one); =deaf never
// reads its input.
inline constexpr const char* FAKE_AGENT = R"(
dir="$FAKE_AGENT_DIR"
if [ "$1" = "--show-id" ]; then
  if [ "$FAKE_SHOW_ID" = big ]; then
    for ((i = 1; i <= 1100; i++)); do printf '[agent] padding %060d\n' "$i"; done
  fi
  printf '设备 ID: ABCD-1234\n验证码: 123456\r\n服务器:  wss://relay.example\n'
  if [ "$FAKE_SHOW_ID" = hang ]; then exec /bin/sleep 1000; fi
  exit 0
fi
# The environment first: a test that sees the run listed reads it at once.
for v in ORVI_MAC_INPUT_BRIDGE ORVI_MAC_INPUT_TRUSTED ORVI_MAC_CAPTURE_BRIDGE ORVI_MAC_SCREEN_TRUSTED; do
  echo "$v=${!v}"
done > "$dir/env-$$"
echo "$$ $*" >> "$dir/runs"
if [ "$FAKE_AGENT" = stubborn ]; then
  trap 'echo "[agent] connected"; echo "__ORVI_INPUT__{\"late\":1}"' TERM
fi
echo "[agent] connecting ws://127.0.0.1:1/ws"
if [ "$FAKE_AGENT" = deaf ]; then
  while :; do /bin/sleep 1 >/dev/null 2>&1 & wait $!; done
fi
while :; do
  if ! IFS= read -r line; then
    if [ "$FAKE_AGENT" = stubborn ]; then
      while :; do /bin/sleep 1 >/dev/null 2>&1 & wait $!; done
    fi
    exit 0
  fi
  echo "$line" >> "$dir/stdin-$$"
  case "$line" in
    quit) exit 3 ;;
    say:*) printf '%s\n' "${line#say:}" ;;
    half) printf '[agent] \xe4\xb8'; /bin/sleep 0.3; printf '\xad\xe6\x96\x87 failed\n' ;;
  esac
done
)";

// Records each run as its name and arguments separated by \x1f, ended by \x1e, in
// FAKE_TOOL_LOG; FAKE_TOOL_MODE=fail exits 1, =hang never ends.
inline constexpr const char* FAKE_TOOL = R"(
{ printf '%s' "${0##*/}"; for a in "$@"; do printf '\x1f%s' "$a"; done; printf '\x1e'; } >> "$FAKE_TOOL_LOG"
[ "$FAKE_TOOL_MODE" = fail ] && exit 1
[ "$FAKE_TOOL_MODE" = hang ] && exec /bin/sleep 1000
exit 0
)";

inline std::vector<std::vector<std::string>> tool_runs(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::string text = read_file(log);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\x1e', start);
    const std::string run = text.substr(start, end - start);
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
      const auto sep = run.find('\x1f', at);
      fields.push_back(run.substr(at, sep - at));
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    runs.push_back(fields);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return runs;
}

}  // namespace orvi::host::test

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace orvi::host::test {

// A delegate over the fake agent and fake tools, on the manual clock. After each test: the
// host quits, and no child is left unreaped and no descriptor open.
class HostTest : public ::testing::Test {
 protected:
  HostTest()
      : path_env_("PATH", (tmp_ / "bin").string()),
        agent_dir_env_("FAKE_AGENT_DIR", tmp_.path().string()),
        tool_log_env_("FAKE_TOOL_LOG", (tmp_ / "tools.log").string()) {
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(tmp_ / "home");
    write_script(tmp_ / "orvi-agent-helper", FAKE_AGENT);
    for (const char* tool : {"pkill", "launchctl", "osascript", "xdg-open"}) {
      write_script(tmp_ / "bin" / tool, FAKE_TOOL);
    }
  }

  void TearDown() override {
    if (delegate_) delegate_->applicationWillTerminate();
    delegate_.reset();
    EXPECT_TRUE(no_zombie_children());
    EXPECT_EQ(open_fd_count(), fds_before_);
  }

  HostSettings settings() {
    HostSettings s;
    s.bundle_identifier = "com.orvi-farsee.test";
    s.agent_path = tmp_ / "orvi-agent-helper";
    s.home = (tmp_ / "home").string();
    s.uid = ::getuid();
    s.tools = system_tool_paths();
    s.stop_grace = 300ms;
    s.show_id_deadline = 2s;
    s.tool_deadline = 2s;
    s.input_write_limit = 300ms;
    return s;
  }

  AppDelegate& make(HostSettings s) {
    auto worker = std::make_unique<RecordingInputWorker>();
    input_ = worker.get();
    delegate_ = AppDelegate::create(std::move(s), scheduler_, permissions_, std::move(worker));
    delegate_->statusLabel.observe([this] { statuses_.push_back(delegate_->statusLabel.text()); });
    return *delegate_;
  }
  AppDelegate& make() { return make(settings()); }

  // Runs the main thread's posted work until `done` holds (or a generous deadline passes).
  template <class Predicate>
  bool eventually(Predicate done) {
    return eventually_within(20s, done);
  }
  template <class Predicate>
  bool eventually_within(std::chrono::milliseconds limit, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      scheduler_.run_posted();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  bool status_becomes(const std::string& text) {
    return eventually([&] { return delegate_->statusLabel.text() == text; });
  }

  // "pid --nogui" per agent the host started, in order.
  std::vector<std::string> agent_runs() {
    std::vector<std::string> runs;
    std::istringstream in(read_file(tmp_ / "runs"));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  pid_t agent_pid(std::size_t n) { return std::stoi(agent_runs().at(n)); }
  // The lines the n-th agent read from its standard input.
  std::vector<std::string> agent_stdin(pid_t pid) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(tmp_ / ("stdin-" + std::to_string(pid))));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until the agent has read `marker` (written after everything before it).
  std::vector<std::string> agent_stdin_through(pid_t pid, const std::string& marker) {
    delegate_->writeAgentInput(marker + "\n");
    eventually([&] {
      auto lines = agent_stdin(pid);
      return !lines.empty() && lines.back() == marker;
    });
    return agent_stdin(pid);
  }

  orvi::test::TempDir tmp_;
  std::size_t fds_before_ = open_fd_count();
  std::set<int> inherited_ = inheritable_fds();
  orvi::test::ScopedEnv path_env_;
  orvi::test::ScopedEnv agent_dir_env_;
  orvi::test::ScopedEnv tool_log_env_;
  ManualScheduler scheduler_;
  SettablePermissions permissions_{true, false};
  RecordingInputWorker* input_ = nullptr;
  std::shared_ptr<AppDelegate> delegate_;
  std::vector<std::string> statuses_;
};

}  // namespace orvi::host::test
