#pragma once
// What the window tests share: one private X server and one QApplication for the whole run
// (made before any test, so that a test's descriptor count starts with them), a recording
// workspace, and a delegate over the shell's fake agent that builds the real window.

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <mutex>

#include "host/window/host_window.h"
#include "tests/host/shell/host_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace orvi::host::test {

class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<orvi::test::Xvfb>("800x600x24");
    display_ = std::make_unique<orvi::test::ScopedEnv>("DISPLAY", xvfb_->display());
    app_ = std::make_unique<QApplication>(argc_, argv_);
    warm_up();
  }
  void TearDown() override {
    app_.reset();
    display_.reset();
    xvfb_.reset();
  }
  static const std::string& display() { return xvfb_->display(); }

 private:
  // Qt opens fonts, image writers and worker threads the first time they are needed, and
  // keeps them: a whole window is drawn and saved once here, so that a test's count of open
  // descriptors sees only its own.
  static void warm_up();

  static inline std::unique_ptr<orvi::test::Xvfb> xvfb_;
  std::unique_ptr<orvi::test::ScopedEnv> display_;
  int argc_ = 1;
  char name_[16] = "host_window";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Every request, in order: "open_folder PATH", "open_file PATH", "reveal_file PATH".
class RecordingWorkspace final : public Workspace {
 public:
  explicit RecordingWorkspace(std::shared_ptr<std::vector<std::string>> log)
      : log_(std::move(log)) {}
  void open_folder(const std::filesystem::path& p) override { add("open_folder", p); }
  void open_file(const std::filesystem::path& p) override { add("open_file", p); }
  void reveal_file(const std::filesystem::path& p) override { add("reveal_file", p); }

 private:
  void add(const char* what, const std::filesystem::path& p) {
    log_->push_back(std::string(what) + " " + p.string());
  }
  std::shared_ptr<std::vector<std::string>> log_;
};

inline void QtEnvironment::warm_up() {
  orvi::test::TempDir home;
  ManualScheduler scheduler;
  SettablePermissions permissions(true, true);
  HostSettings settings;
  settings.bundle_identifier = "com.orvi-farsee.warm-up";
  settings.agent_path = home / "no-agent";
  settings.home = home.path().string();
  auto log = std::make_shared<std::vector<std::string>>();
  auto host =
      AppDelegate::create(settings, scheduler, permissions,
                          std::make_unique<RecordingInputWorker>(), [log](AppDelegate& d) {
                            return make_host_window(d, std::make_unique<RecordingWorkspace>(log));
                          });
  host->applicationDidFinishLaunching();
  auto& window = dynamic_cast<HostWindow&>(*host->window);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (window.files().listingsShown() == 0 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  for (int i = 0; i < window.tabs()->count(); ++i) {
    window.tabs()->setCurrentIndex(i);
    window.widget()->grab().save(QString::fromStdString((home / "warm-up.png").string()));
  }
  QGuiApplication::clipboard()->setText("-");
  QCoreApplication::processEvents();
  host->applicationWillTerminate();
  host.reset();
  QCoreApplication::processEvents();
}

class WindowTest : public HostTest {
 protected:
  // Launches the delegate with its real window over a recording workspace.
  AppDelegate& launch() { return launch(settings()); }
  AppDelegate& launch(HostSettings s) {
    auto worker = std::make_unique<RecordingInputWorker>();
    input_ = worker.get();
    delegate_ =
        AppDelegate::create(std::move(s), scheduler_, permissions_, std::move(worker),
                            [log = workspace_log_](AppDelegate& d) {
                              return make_host_window(d, std::make_unique<RecordingWorkspace>(log));
                            });
    delegate_->applicationDidFinishLaunching();
    return *delegate_;
  }
  HostWindow& window() { return dynamic_cast<HostWindow&>(*delegate_->window); }
  ReceivedFilesPanel& files() { return window().files(); }

  template <class T = QWidget>
  T* find(const char* name) {
    T* widget = window().widget()->findChild<T*>(name);
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  // Runs Qt's events and the delegate's posted work until `done` holds.
  template <class Predicate>
  bool qt_until(Predicate done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // Rows replaced by a refresh go by deleteLater, which processEvents alone leaves be.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      scheduler_.run_posted();
      if (done()) return true;
    }
    return done();
  }
  // Refreshes and waits for that listing to reach the window.
  void refresh_and_wait() {
    const std::size_t before = files().listingsShown();
    delegate_->refreshReceivedFiles();
    ASSERT_TRUE(qt_until([&] { return files().listingsShown() > before; }));
  }

  std::filesystem::path receive_dir() { return tmp_ / "home" / "Downloads" / "ORVI-Farsee"; }

  std::shared_ptr<std::vector<std::string>> workspace_log_ =
      std::make_shared<std::vector<std::string>>();
};

}  // namespace orvi::host::test
