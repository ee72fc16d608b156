#pragma once
// The main thread's work list, as the app delegate sees it: tasks posted from any thread,
// one-shot delays and repeating timers, all run on the main thread. The app runs it on Qt's
// event loop; the tests run it on a manual clock they advance themselves.

#include <chrono>
#include <functional>
#include <memory>

namespace orvi::host {

using Task = std::function<void()>;
using Millis = std::chrono::milliseconds;

// A scheduled delay or repeating timer. Invalidating it (main thread) means its task never
// runs again; invalidating twice is harmless.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool valid() const = 0;
};

class MainScheduler {
 public:
  virtual ~MainScheduler() = default;
  // Any thread. Runs `task` on the main thread, after the tasks posted before it.
  virtual void post(Task task) = 0;
  // Main thread. Runs `task` once, `delay` from now, unless invalidated first.
  virtual std::shared_ptr<Timer> after(Millis delay, Task task) = 0;
  // Main thread. Runs `task` every `period` until invalidated.
  virtual std::shared_ptr<Timer> every(Millis period, Task task) = 0;
};

// On Qt's event loop of the calling (main) thread; needs a QCoreApplication.
std::unique_ptr<MainScheduler> make_qt_scheduler();

}  // namespace orvi::host
