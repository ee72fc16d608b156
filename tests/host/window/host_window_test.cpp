// The host's window on a private X server: it follows the delegate, closing it keeps the agent,
// and quitting (or SIGTERM to orvi-host) ends the agent.

#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "host/shell/host_window.h"
#include "tests/host/shell/host_fixture.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace orvi::host::test {
namespace {

class HostWindowTest : public HostTest {
 protected:
  template <class Predicate>
  bool qt_eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
    }
    return done();
  }

  // Started before the fixture narrows PATH to the fake tools.
  static void SetUpTestSuite() { xvfb_ = std::make_unique<orvi::test::Xvfb>("800x600x24"); }
  static void TearDownTestSuite() { xvfb_.reset(); }
  static std::unique_ptr<orvi::test::Xvfb> xvfb_;
};

std::unique_ptr<orvi::test::Xvfb> HostWindowTest::xvfb_;

TEST_F(HostWindowTest, FollowsTheDelegateAndClosingItKeepsTheAgent) {
  orvi::test::ScopedEnv display("DISPLAY", xvfb_->display());
  {
    int argc = 1;
    char name[] = "host_window_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto scheduler = make_qt_scheduler();
    auto worker = std::make_unique<RecordingInputWorker>();
    auto host = AppDelegate::create(settings(), *scheduler, permissions_, std::move(worker),
                                    [](AppDelegate& d) { return make_host_window(d); });
    host->applicationDidFinishLaunching();

    QWidget* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "hostWindow") window = widget;
    }
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "ORVI Farsee Agent");
    ASSERT_TRUE(qt_eventually([&] { return window->isVisible(); }));
    auto label = [&](const char* name) { return window->findChild<QLabel*>(name)->text(); };
    auto button = [&](const char* name) { return window->findChild<QPushButton*>(name); };
    EXPECT_EQ(label("idValue"), "ABCD-1234");
    EXPECT_EQ(label("statusLabel"), QString::fromUtf8("未启动"));
    EXPECT_TRUE(button("startButton")->isEnabled());
    EXPECT_FALSE(button("stopButton")->isEnabled());

    button("startButton")->click();
    EXPECT_EQ(label("statusLabel"), QString::fromUtf8("正在连接服务器"));
    EXPECT_FALSE(button("startButton")->isEnabled());
    EXPECT_TRUE(button("stopButton")->isEnabled());
    ASSERT_TRUE(qt_eventually(
        [&] { return label("statusLabel") == QString::fromUtf8("在线，等待 H5 控制"); }));

    window->close();
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    ASSERT_TRUE(qt_eventually([&] { return !window->isVisible(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(host->agentRunning());
    const pid_t pid = host->agentPid();

    button("stopButton")->click();
    EXPECT_EQ(label("statusLabel"), QString::fromUtf8("已停止"));
    button("startButton")->click();
    ASSERT_TRUE(host->agentRunning());
    const pid_t second = host->agentPid();
    host->applicationWillTerminate();
    EXPECT_TRUE(process_gone(second));
    EXPECT_TRUE(qt_eventually([&] { return process_gone(pid); }));
    host.reset();
  }
  // Qt keeps descriptors of its own after its application has gone.
  fds_before_ = open_fd_count();
}

TEST_F(HostWindowTest, SigtermToTheHostEndsItsAgent) {
  for (const char* agent_mode : {"", "stubborn"}) {
    SCOPED_TRACE(agent_mode);
    std::filesystem::remove(tmp_ / "runs");
    orvi::test::ChildProcess host_process(
        ORVI_HOST_BINARY, {"--auto-start"},
        {{"DISPLAY", xvfb_->display()},
         {"ORVI_HOST_AGENT", (tmp_ / "orvi-agent-helper").string()},
         {"FAKE_AGENT", agent_mode},
         {"HOME", (tmp_ / "home").string()}});
    ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
    const pid_t agent = agent_pid(0);
    host_process.signal(SIGTERM);
    EXPECT_EQ(host_process.wait(20s), 0);
    EXPECT_TRUE(process_gone(agent));
  }
}

}  // namespace
}  // namespace orvi::host::test
