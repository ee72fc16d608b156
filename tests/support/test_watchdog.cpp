// A test that hangs is stopped before CTest's time-out, with every thread's stack on standard
// error: CTest alone reports only "Timeout" and the output up to the hang, never where the
// threads were waiting. ORVI_TEST_WATCHDOG_S sets the limit per test (0 turns it off, for a
// debugger).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// Below the 120 s that CTest gives every test.
constexpr double kDefaultLimitS = 100;

void dump_all_stacks() {
  const std::string pid = std::to_string(getpid());
  // gdb is our child, but Yama lets only ancestors trace: allow it explicitly.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  const pid_t gdb = fork();
  if (gdb == 0) {
    dup2(2, 1);
    execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
           "thread apply all bt", static_cast<char*>(nullptr));
    static const char missing[] = "[watchdog] cannot run gdb: no stacks\n";
    [[maybe_unused]] const auto written = write(2, missing, sizeof missing - 1);
    _exit(127);
  }
  if (gdb > 0) waitpid(gdb, nullptr, 0);
}

// Shared with a detached thread, so it is never destroyed: the thread may still be waiting
// when the process exits.
struct WatchState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t generation = 0;
};

void watch(WatchState& state, std::chrono::duration<double> limit) {
  std::unique_lock lock(state.mutex);
  while (true) {
    if (!state.deadline) {
      state.changed.wait(lock);
      continue;
    }
    const auto generation = state.generation;
    if (state.changed.wait_until(lock, *state.deadline,
                                 [&] { return state.generation != generation; })) {
      continue;
    }
    std::fprintf(stderr, "[watchdog] %s still running after %.0f s; every thread's stack:\n",
                 state.name.c_str(), limit.count());
    std::fflush(stderr);
    dump_all_stacks();
    std::abort();
  }
}

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(double limit_s) : limit_(limit_s) {}

  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!state_) {
      state_ = new WatchState;
      std::thread([state = state_, limit = limit_] { watch(*state, limit); }).detach();
    }
    std::lock_guard lock(state_->mutex);
    state_->name = std::string(test.test_suite_name()) + "." + test.name();
    state_->deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_);
    ++state_->generation;
    state_->changed.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(state_->mutex);
    state_->deadline.reset();
    ++state_->generation;
    state_->changed.notify_all();
  }

 private:
  const std::chrono::duration<double> limit_;
  WatchState* state_ = nullptr;
};

const bool installed = [] {
  const char* text = std::getenv("ORVI_TEST_WATCHDOG_S");
  const double limit_s = text ? std::atof(text) : kDefaultLimitS;
  if (limit_s > 0) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit_s));
  }
  return true;
}();

}  // namespace
