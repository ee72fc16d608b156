// The input worker: commands carried out in order on "host::input", a full queue dropping new
// ones, held buttons released behind the pending commands and on destruction.

#include "host/input/input_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/host/input/recording_poster.h"

namespace orvi::host {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The worker's backend: one shared recorder behind a poster that forwards to it, so the test
// keeps reading it after the worker has taken ownership.
class ForwardingPoster final : public mac::EventPoster {
 public:
  ForwardingPoster(test::RecordingPoster& to, std::atomic<int>& closed)
      : to_(to), closed_(closed) {}
  ~ForwardingPoster() override { ++closed_; }
  Event mouse_event(mac::MouseEventType t, mac::Point at, mac::MouseButton b) override {
    return to_.mouse_event(t, at, b);
  }
  Event keyboard_event(mac::KeyCode code, bool down) override {
    return to_.keyboard_event(code, down);
  }
  Event scroll_event(std::int32_t lines) override { return to_.scroll_event(lines); }
  void set_flags(Event e, mac::EventFlags flags) override { to_.set_flags(e, flags); }
  void set_click_count(Event e, std::int64_t count) override { to_.set_click_count(e, count); }
  void set_unicode_string(Event e, const std::u16string& text) override {
    to_.set_unicode_string(e, text);
  }
  void post(Event e) override { to_.post(e); }
  void release(Event e) override { to_.release(e); }
  void warp(mac::Point at) override { to_.warp(at); }
  void associate(bool joined) override { to_.associate(joined); }

 private:
  test::RecordingPoster& to_;
  std::atomic<int>& closed_;
};

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class InputWorkerTest : public ::testing::Test {
 protected:
  BackendOpener opener() {
    return [this] {
      ++opened_;
      return InjectionBackend{std::make_unique<ForwardingPoster>(recorder_, closed_),
                              std::make_unique<test::RecordingPasteboard>(
                                  [this](const std::string& line) { recorder_.note(line); })};
    };
  }
  // Pauses are noted with the thread they block; while `hold_` is set they wait for it.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds pause) {
      recorder_.note("sleep " + std::to_string(pause.count()) + " on " + thread_name());
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return !hold_; });
    };
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  bool wait_for(const std::string& line) {
    return recorder_.wait_until([&](const Lines& lines) { return has(lines, line); }, 10s);
  }

  test::RecordingPoster recorder_;
  std::atomic<int> opened_ = 0;
  std::atomic<int> closed_ = 0;  // posters destroyed
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
};

TEST_F(InputWorkerTest, CarriesOutCommandsInOrderOnItsThread) {
  {
    auto worker = make_input_worker(opener(), sleeper());
    worker->post(R"({"action":"tap","x":1,"y":1})");
    worker->post("not json");
    worker->post(R"({"action":"scroll","deltaY":1})");
    worker->post(R"({"action":"text","text":"好"})");
    ASSERT_TRUE(wait_for("key 9 up flags 0x100000"));
  }
  EXPECT_EQ(recorder_.log(),
            (Lines{"warp (1,1)", "associate 1", "mouse 1 (1,1) button 0", "sleep 50 on host::input",
                   "mouse 2 (1,1) button 0", "scroll -1", "pasteboard clear", "pasteboard \"好\"",
                   "key 9 down flags 0x100000", "key 9 up flags 0x100000"}));
  EXPECT_EQ(recorder_.misuses(), 0);
  EXPECT_EQ(opened_, 1);
}

TEST_F(InputWorkerTest, FullQueueDropsNewCommands) {
  hold_ = true;
  auto worker = make_input_worker(opener(), sleeper(), 2);
  worker->post(R"({"action":"tap","x":1,"y":1})");
  // The tap is taken off the queue and waits in its pause; two more fill the queue.
  ASSERT_TRUE(wait_for("sleep 50 on host::input"));
  worker->post(R"({"action":"scroll","deltaY":1})");
  worker->post(R"({"action":"scroll","deltaY":2})");
  worker->post(R"({"action":"scroll","deltaY":3})");
  let_go();
  ASSERT_TRUE(wait_for("scroll -2"));
  worker->post(R"({"action":"scroll","deltaY":4})");
  ASSERT_TRUE(wait_for("scroll -4"));
  const Lines log = recorder_.log();
  EXPECT_FALSE(has(log, "scroll -3"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("scroll"); }),
            3);
}

TEST_F(InputWorkerTest, ReleasesHeldButtonBehindPendingCommands) {
  hold_ = true;
  auto worker = make_input_worker(opener(), sleeper());
  worker->post(R"({"action":"dragStart","x":1,"y":1,"button":"right"})");
  worker->post(R"({"action":"dragMove","x":5,"y":6})");
  worker->release_held_button();
  worker->release_held_button();
  worker->post(R"({"action":"scroll","deltaY":1})");
  let_go();
  ASSERT_TRUE(wait_for("scroll -1"));
  EXPECT_EQ(recorder_.log(),
            (Lines{"warp (1,1)", "associate 1", "mouse 3 (1,1) button 1", "mouse 7 (5,6) button 1",
                   "sleep 15 on host::input", "mouse 4 (5,6) button 1", "scroll -1"}));
}

TEST_F(InputWorkerTest, DestructionStillReleasesTheButton) {
  hold_ = true;
  {
    auto worker = make_input_worker(opener(), sleeper());
    worker->post(R"({"action":"dragStart","x":1,"y":1})");
    worker->post(R"({"action":"dragMove","x":2,"y":2})");
    ASSERT_TRUE(wait_for("sleep 15 on host::input"));
    worker->post(R"({"action":"tap","x":9,"y":9})");
    worker->release_held_button();
    // Let go from another thread, usually after the destructor has closed the queue; should
    // it come first, the tap runs before the release and the outcome is the same.
    std::thread later([this] {
      std::this_thread::sleep_for(50ms);
      let_go();
    });
    worker.reset();
    later.join();
  }
  const Lines log = recorder_.log();
  const auto with = [&](const char* type) {
    return std::count_if(log.begin(), log.end(), [&](auto& l) { return l.starts_with(type); });
  };
  EXPECT_EQ(with("mouse 1 "), with("mouse 2 "));
  EXPECT_EQ(log.back(), "mouse 2 (2,2) button 0");
  EXPECT_EQ(recorder_.misuses(), 0);
}

TEST_F(InputWorkerTest, CloseReleasesTheButtonThenClosesTheBackendAndIgnoresLaterCommands) {
  auto worker = make_input_worker(opener(), sleeper());
  worker->post(R"({"action":"dragStart","x":1,"y":1})");
  ASSERT_TRUE(wait_for("mouse 1 (1,1) button 0"));
  worker->release_held_button();
  worker->close();
  // Closed before close() returns, after the release, on the worker's own thread.
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(recorder_.log().back(), "mouse 2 (1,1) button 0");
  worker->post(R"({"action":"tap","x":9,"y":9})");
  worker->release_held_button();
  worker->close();
  worker.reset();
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(closed_, 1);
  EXPECT_FALSE(has(recorder_.log(), "warp (9,9)"));
  EXPECT_EQ(recorder_.misuses(), 0);
}

TEST_F(InputWorkerTest, BackendThatCannotOpenDropsTheCommandAndIsTriedAgain) {
  int attempts = 0;
  auto worker = make_input_worker(
      [&]() -> InjectionBackend {
        if (++attempts == 1) throw std::runtime_error("no display");
        return opener()();
      },
      sleeper());
  worker->post(R"({"action":"scroll","deltaY":1})");
  worker->post(R"({"action":"scroll","deltaY":2})");
  ASSERT_TRUE(wait_for("scroll -2"));
  EXPECT_FALSE(has(recorder_.log(), "scroll -1"));
}

}  // namespace
}  // namespace orvi::host
