// The WebRTC loop: tasks in order on the thread "agent::rtc", failures reported through their
// futures, and no thread left behind when the engine goes.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/desktop_agent.h"
#include "agent/platform/thread_name.h"
#include "agent/rtc/rtc_stack.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/line_recorder.h"
#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string this_thread_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void skip_without_stack() {
  if (!rtc_available()) GTEST_SKIP() << "no WebRTC stack in this build or process";
}

TEST(RtcLoop, RunsTasksInOrderOnItsOwnThread) {
  skip_without_stack();
  test::FakePlatform platform;
  DesktopAgent agent(test::offline_config(), platform);
  std::vector<int> order;  // only touched on the loop
  std::vector<std::string> threads;
  std::shared_ptr<RtcFuture> last;
  for (int i = 0; i < 50; ++i) {
    last = agent.run_rtc_coro([&, i](RtcDone done) {
      order.push_back(i);
      threads.push_back(this_thread_name());
      done(std::nullopt);
    });
    ASSERT_TRUE(last);
  }
  ASSERT_EQ(last->wait_for(10s), std::optional<RtcOutcome>(RtcOutcome()));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads, std::vector<std::string>(50, "agent::rtc"));
}

TEST(RtcLoop, TaskOutcomes) {
  skip_without_stack();
  test::FakePlatform platform;
  DesktopAgent agent(test::offline_config(), platform);
  // Handed over once made: the outcome may arrive before an assignment on the loop ends.
  std::promise<std::thread> later;
  auto later_thread = later.get_future();
  const struct {
    const char* name;
    RtcTask task;
    RtcOutcome outcome;
  } cases[] = {
      {"done without error", [](RtcDone done) { done(std::nullopt); }, std::nullopt},
      {"done with an error", [](RtcDone done) { done("no answer"); }, "no answer"},
      {"a throw is the error", [](RtcDone) { throw std::runtime_error("bad sdp"); }, "bad sdp"},
      {"only the first end counts",
       [](RtcDone done) {
         done("first");
         done(std::nullopt);
       },
       "first"},
      {"finished later, from another thread",
       [&later](RtcDone done) { later.set_value(std::thread([done] { done("late"); })); }, "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto future = agent.run_rtc_coro(c.task);
    ASSERT_TRUE(future);
    EXPECT_EQ(future->wait_for(10s), std::optional<RtcOutcome>(c.outcome));
  }
  if (later_thread.wait_for(10s) == std::future_status::ready) later_thread.get().join();
}

TEST(RtcLoop, AFailedTaskIsLoggedAndReportedCut) {
  skip_without_stack();
  test::LineRecorder lines;
  test::WsTestServer server;
  test::RunningAgent agent(server.url(), AgentTimings{}, std::make_unique<test::FakePlatform>());
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->next());  // hello-device
  const std::string error = "dtls: " + std::string(1000, 'x');
  agent->log_rtc_future("signal", "s3", agent->run_rtc_coro([&](RtcDone done) { done(error); }));
  const auto m = conn->next();
  ASSERT_TRUE(m);
  const json state = json::parse(m->data);
  EXPECT_EQ(state["type"], "rtc-state");
  EXPECT_EQ(state["sessionId"], "s3");
  EXPECT_EQ(state["state"], "failed");
  EXPECT_EQ(state["error"], error.substr(0, 400));
  EXPECT_TRUE(lines.wait_for("[agent] rtc signal failed session=s3: dtls: xxx"));
}

// Each engine's loop thread ends with it: an agent made and destroyed again and again (as the
// status window does on every restart) leaves the thread count where it was.
TEST(RtcLoop, DestroyingTheEngineEndsItsThread) {
  auto count_rtc = [] {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), "agent::rtc");
  };
  test::FakePlatform platform;
  // The first engine initialises the stack, which may keep threads of its own for the process.
  { DesktopAgent warm_up(test::offline_config(), platform); }
  const std::size_t baseline = thread_names().size();
  for (int round = 0; round < 3; ++round) {
    {
      DesktopAgent agent(test::offline_config(), platform);
      if (auto started = agent.run_rtc_coro([](RtcDone done) { done(std::nullopt); })) {
        ASSERT_TRUE(started->wait_for(10s));  // the thread has named itself by now
      }
      EXPECT_EQ(count_rtc(), rtc_available() ? 1 : 0);
      // A task still queued when the engine goes must not hold the destruction up.
      agent.run_rtc_coro([](RtcDone) {});
    }
    EXPECT_EQ(count_rtc(), 0);
    EXPECT_EQ(thread_names().size(), baseline);
  }
}

}  // namespace
}  // namespace orvi
