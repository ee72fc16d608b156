// The main thread's scheduler on Qt's event loop, and our serial queues.

#include <gtest/gtest.h>
#include <pthread.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

#include "host/shell/app_delegate.h"
#include "host/shell/scheduler.h"
#include "host/shell/serial_queue.h"

namespace orvi::host {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnNamedThreadAndDropsBeyondItsBound) {
  SerialQueue queue("com.orvi-farsee.test.input", "host::agentin", 3);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<int> order;
  std::string name;
  std::thread::id runner;
  std::promise<void> started;
  ASSERT_TRUE(queue.async([&, opened] {
    started.set_value();
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    runner = std::this_thread::get_id();
    opened.wait();
  }));
  started.get_future().wait();
  // The first block holds the thread; three more fill the queue, the fifth is dropped.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.async([&order, i] { order.push_back(i); }));
  EXPECT_FALSE(queue.async([&order] { order.push_back(99); }));
  gate.set_value();
  queue.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(name, "host::agentin");
  EXPECT_NE(runner, std::this_thread::get_id());
  EXPECT_EQ(queue.label(), "com.orvi-farsee.test.input");
}

// A block that locks its owner through a weak pointer can end up holding the last reference:
// the owner, and the queue with it, is then destroyed on the queue's own thread.
TEST(SerialQueue, AnOwnerReleasedInsideItsOwnBlockEndsTheQueueCleanly) {
  struct Owner {
    SerialQueue queue{"com.orvi-farsee.test.owner", "host::owner", 4};
  };
  for (int round = 0; round < 20; ++round) {
    auto owner = std::make_shared<Owner>();
    std::promise<void> locked, released, done;
    auto released_future = released.get_future();
    ASSERT_TRUE(
        owner->queue.async([weak = std::weak_ptr<Owner>(owner), &locked, &released_future, &done] {
          {
            auto self = weak.lock();
            locked.set_value();
            released_future.wait();
            // `self` is the last reference here: the queue is destroyed on this thread.
          }
          done.set_value();
        }));
    // Queued behind: dropped, never run, once the owner is gone.
    ASSERT_TRUE(owner->queue.async([] { ADD_FAILURE() << "ran after its owner was gone"; }));
    locked.get_future().wait();
    owner.reset();
    released.set_value();
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
}

TEST(SerialQueue, TheDelegatesQueuesAreNamedAfterTheBundleIdentifier) {
  class NoInput final : public InputWorker {
    void post(std::string) override {}
    void release_held_button() override {}
  };
  SettablePermissions permissions(false, false);
  auto scheduler = std::unique_ptr<MainScheduler>();
  struct Nothing final : MainScheduler {
    void post(Task) override {}
    std::shared_ptr<Timer> after(Millis, Task) override { return nullptr; }
    std::shared_ptr<Timer> every(Millis, Task) override { return nullptr; }
  } nothing;
  HostSettings settings;
  settings.bundle_identifier = "com.example.host";
  auto host = AppDelegate::create(settings, nothing, permissions, std::make_unique<NoInput>());
  EXPECT_EQ(host->agentInputQueue.label(), "com.example.host.input");
  EXPECT_EQ(host->captureQueue.label(), "com.example.host.capture");
  EXPECT_EQ(host->streamOutputQueue.label(), "com.example.host.stream-output");
  EXPECT_EQ(host->statusLabel.text(), "未启动");
  EXPECT_EQ(host->idValue.text() + host->codeValue.text() + host->serverValue.text(), "---");
  EXPECT_EQ(host->startButton.title(), "启动服务");
  EXPECT_EQ(host->stopButton.title(), "停止服务");
  EXPECT_EQ(host->fileEmptyLabel.text(), "暂无收到的文件");
  EXPECT_FALSE(host->process || host->permissionTimer || host->fileRefreshTimer ||
               host->lastScreenTrusted || host->lastInputTrusted || host->captureActive() ||
               host->frameWritePending);
  EXPECT_EQ(host->captureLimits.fps, 10);
  EXPECT_EQ(host->captureLimits.queueDepth, 2);
  EXPECT_EQ(host->captureLimits.maxSide, 1280);
}

TEST(QtScheduler, PostsFromAnyThreadAndRunsDelaysAndTimersOnTheMainThreadUntilInvalidated) {
  int argc = 1;
  char name[] = "scheduler_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  auto scheduler = make_qt_scheduler();
  const auto main_thread = std::this_thread::get_id();

  std::vector<std::string> seen;
  std::thread([&] {
    for (const char* text : {"posted", "posted next"}) {
      scheduler->post([&, text] {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        seen.push_back(text);
      });
    }
  }).join();
  int ticks = 0;
  std::shared_ptr<Timer> repeating;
  repeating = scheduler->every(10ms, [&] {
    if (++ticks == 3) {
      repeating->invalidate();
      seen.push_back("three ticks");
      // A delay invalidated before it is due never runs.
      auto cancelled = scheduler->after(5ms, [&] { seen.push_back("cancelled ran"); });
      cancelled->invalidate();
      static std::shared_ptr<Timer> last;
      last = scheduler->after(20ms, [&] {
        seen.push_back("delay");
        app.quit();
      });
    }
  });
  QTimer::singleShot(10000, &app, [&] { app.quit(); });
  app.exec();
  EXPECT_EQ(seen, (std::vector<std::string>{"posted", "posted next", "three ticks", "delay"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(repeating->valid());
}

}  // namespace
}  // namespace orvi::host
