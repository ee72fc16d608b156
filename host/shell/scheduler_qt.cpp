#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include "host/shell/scheduler.h"

namespace orvi::host {
namespace {

class QtTimer final : public Timer {
 public:
  QtTimer(Millis interval, bool repeat, Task task) : timer_(new QTimer) {
    timer_->setSingleShot(!repeat);
    timer_->setInterval(static_cast<int>(interval.count()));
    QObject::connect(timer_, &QTimer::timeout, [this, repeat, task = std::move(task)] {
      if (!repeat) invalidate_later();
      task();
    });
    timer_->start();
  }
  ~QtTimer() override { invalidate(); }

  void invalidate() override {
    if (!timer_) return;
    timer_->stop();
    // The timer may be the one whose signal is being delivered right now.
    timer_->deleteLater();
    timer_ = nullptr;
  }
  bool valid() const override { return timer_ != nullptr && timer_->isActive(); }

 private:
  void invalidate_later() { timer_->stop(); }
  QTimer* timer_;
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
