#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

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

class QtScheduler final : public MainScheduler {
 public:
  void post(Task task) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }
  std::shared_ptr<Timer> after(Millis delay, Task task) override {
    return std::make_shared<QtTimer>(delay, false, std::move(task));
  }
  std::shared_ptr<Timer> every(Millis period, Task task) override {
    return std::make_shared<QtTimer>(period, true, std::move(task));
  }
};

}  // namespace

std::unique_ptr<MainScheduler> make_qt_scheduler() {
  return std::make_unique<QtScheduler>();
}

}  // namespace orvi::host
