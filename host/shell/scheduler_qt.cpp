#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <mutex>

#include "host/shell/scheduler.h"

namespace orvi::host {
namespace {

// Like a run loop's timer, it runs whether or not anybody keeps its handle: a one-shot
// delay scheduled and forgotten still fires. Only invalidate() stops it.
class QtTimer final : public Timer {
 public:
  QtTimer(Millis interval, bool repeat, Task task)
      : timer_(new QTimer(QCoreApplication::instance())) {
    QTimer* timer = timer_;
    timer->setSingleShot(!repeat);
    timer->setInterval(static_cast<int>(interval.count()));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, repeat, task = std::move(task)] {
      if (!repeat) timer->deleteLater();
      task();
    });
    timer->start();
  }

  void invalidate() override {
    if (!timer_) return;
    timer_->stop();
    // It may be the timer whose tick is being delivered right now.
    timer_->deleteLater();
    timer_ = nullptr;
  }
  bool valid() const override { return timer_ && timer_->isActive(); }

 private:
  QPointer<QTimer> timer_;
};

// Runs posted tasks on the main thread. The tasks wait in a queue of ours and Qt's events
// only wake the runner: a task, and what it holds, passes between threads under our own lock
// and is run and destroyed on the main thread. Handed to Qt as a functor, it would be destroyed
// by whichever thread drops the last reference to Qt's slot object, sometimes the posting
// thread after the main thread has run it, ordered only by Qt's own atomics. The event itself
// is never looked at, for the same reason: each event the runner gets runs the oldest task
// waiting, one event is posted per task, and one that finds none does nothing.
class TaskRunner final : public QObject {
 public:
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
  }

 protected:
  bool event(QEvent*) override {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return true;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

class QtScheduler final : public MainScheduler {
 public:
  void post(Task task) override { runner_.post(std::move(task)); }
  std::shared_ptr<Timer> after(Millis delay, Task task) override {
    return std::make_shared<QtTimer>(delay, false, std::move(task));
  }
  std::shared_ptr<Timer> every(Millis period, Task task) override {
    return std::make_shared<QtTimer>(period, true, std::move(task));
  }

 private:
  TaskRunner runner_;
};

}  // namespace

std::unique_ptr<MainScheduler> make_qt_scheduler() {
  return std::make_unique<QtScheduler>();
}

}  // namespace orvi::host
