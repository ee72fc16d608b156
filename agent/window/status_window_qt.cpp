#include <QApplication>
#include <QMetaObject>
#include <mutex>

#include "agent/window/agent_gui.h"
#include "agent/window/display.h"
#include "agent/window/status_window.h"

namespace orvi {
namespace {

class QtStatusWindow final : public StatusWindow {
 public:
  bool available() override { return gui_display_available(); }

  int run(const AgentConfig& config, const Platform& platform) override {
    // Qt keeps references to these for the application's lifetime; our own options were
    // parsed already, so Qt sees none of them.
    int argc = 1;
    char name[] = "orvi-agent-helper";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    AgentGui window(config, platform);
    {
      std::lock_guard lock(lock_);
      if (interrupted_) return 0;
      app_ = &app;
    }
    window.show();
    const int status = window.run();
    std::lock_guard lock(lock_);
    app_ = nullptr;
    return status;
  }

  void interrupt() override {
    std::lock_guard lock(lock_);
    interrupted_ = true;
    // exit() rather than quit(): it asks no window, and it also ends the event loop of an
    // open close question.
    if (app_)
      QMetaObject::invokeMethod(
          app_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }

 private:
  std::mutex lock_;
  QApplication* app_ = nullptr;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<StatusWindow> make_status_window() {
  return std::make_unique<QtStatusWindow>();
}

}  // namespace orvi
