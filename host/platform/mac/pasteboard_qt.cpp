#include "host/platform/mac/pasteboard_qt.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <functional>
#include <future>
#include <stdexcept>

namespace orvi::host {
namespace {

class QtPasteboard final : public Pasteboard {
 public:
  explicit QtPasteboard(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void clear() override {
    on_gui_thread([] { QGuiApplication::clipboard()->clear(); });
  }

  void set_string(const std::string& text) override {
    on_gui_thread([text] { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); });
  }

 private:
  void on_gui_thread(std::function<void()> call) const {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) throw std::runtime_error("no Qt application for the clipboard");
    if (QThread::currentThread() == app->thread()) {
      call();
      return;
    }
    // Shared, so that a call the GUI thread runs after the wait has given up still finds it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        app,
        [call = std::move(call), done] {
          call();
          done->set_value();
        },
        Qt::QueuedConnection);
    if (finished.wait_for(timeout_) != std::future_status::ready) {
      throw std::runtime_error("the clipboard did not answer in time");
    }
    // A broken promise (the application went away first) throws here.
    finished.get();
  }

  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Pasteboard> make_qt_pasteboard(std::chrono::milliseconds timeout) {
  return std::make_unique<QtPasteboard>(timeout);
}

}  // namespace orvi::host
