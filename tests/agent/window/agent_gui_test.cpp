// The status window in-process, on a private X server: layout and identity, the state line
// against a real WebSocket server on loopback, restart, copy buttons and the close question.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/platform/platform.h"
#include "agent/window/agent_gui.h"
#include "tests/support/line_recorder.h"
#include "tests/support/running_agent.h"
#include "tests/support/ws_test_server.h"
#include "tests/support/xvfb.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::WsTestServer;

// One application object for the whole program, on an X server of its own.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<test::Xvfb>("1280x800x24");
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    app_ = std::make_unique<QApplication>(argc_, argv_);
    // Tests close windows without running exec(); nothing should try to quit.
    app_->setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    app_.reset();
    xvfb_.reset();
  }

 private:
  int argc_ = 1;
  char name_[16] = "agent_gui_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] const auto* const gui_environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

AgentTimings fast_timings() {
  AgentTimings t;
  t.reconnect_min_s = 0.1;
  t.reconnect_max_s = 0.4;
  return t;
}

// Processes window events until `condition` holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, Clock::duration timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

std::string message_type(const std::optional<test::Received>& m) {
  return m ? nlohmann::json::parse(m->data).value("type", "") : "<none>";
}

// The next message of `type` on `conn`, skipping others.
std::optional<test::Received> next_of_type(WsTestServer::Connection& conn,
                                           const std::string& type) {
  for (;;) {
    auto m = conn.next();
    if (!m || message_type(m) == type) return m;
  }
}

class StatusWindow : public ::testing::Test {
 protected:
  void open(const std::string& server) {
    window_ = std::make_unique<AgentGui>(test::test_config(server), *platform_,
                                         AgentSettings::from_environment(fast_timings()));
    QObject::connect(window_.get(), &AgentGui::state_changed, [this](const QString& text) {
      states_.push_back({text.toStdString(), Clock::now()});
    });
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  template <typename T>
  T* child(const char* name) {
    auto* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  bool online() { return window_->state_text() == "在线，正在等待 H5 控制"; }

  std::unique_ptr<Platform> platform_ = make_native_platform();
  std::unique_ptr<AgentGui> window_;
  std::vector<std::pair<std::string, Clock::time_point>> states_;
};

TEST_F(StatusWindow, ShowsTheIdentityInAFixedWindowThatHoldsEverything) {
  WsTestServer server;
  server.kill();  // nothing listens: the engine keeps trying
  open(server.url());

  EXPECT_EQ(window_->windowTitle(), "ORVI Farsee Desktop Agent");
  EXPECT_EQ(window_->size(), QSize(430, 360));
  EXPECT_EQ(window_->minimumSize(), QSize(430, 360));
  EXPECT_EQ(window_->maximumSize(), QSize(430, 360));
  EXPECT_EQ(child<QLabel>("serverValue")->text().toStdString(), server.url());
  EXPECT_EQ(child<QLabel>("deviceIdValue")->text(), "AB12-CD34");
  EXPECT_EQ(child<QLabel>("codeValue")->text(), "042917");
  // The first refresh ran during construction, before the window was shown.
  EXPECT_EQ(window_->state_text(), "连接中");
  EXPECT_EQ(child<QLabel>("stateText")->text(), "连接中");

  // Nothing is cut off at the bottom or the right of the fixed panel.
  auto* panel = child<QWidget>("panel");
  for (auto* w : panel->findChildren<QWidget*>()) {
    const QRect r = w->geometry();
    EXPECT_TRUE(panel->rect().contains(r))
        << w->objectName().toStdString() << " " << w->metaObject()->className() << " at " << r.x()
        << "," << r.y() << " " << r.width() << "x" << r.height();
    // Every line of text gets its full height.
    if (auto* label = qobject_cast<QLabel*>(w)) {
      const int needed =
          label->wordWrap() ? label->heightForWidth(r.width()) : label->minimumSizeHint().height();
      EXPECT_GE(r.height(), needed) << label->text().toStdString();
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      EXPECT_GE(r.height(), b->fontMetrics().height() + 4) << b->text().toStdString();
    }
  }
}

TEST_F(StatusWindow, StaysConnectingWhileTheServerIsUnreachable) {
  WsTestServer server;
  server.kill();
  test::LineRecorder lines;
  open(server.url());
  ASSERT_EQ(window_->state_text(), "连接中");
  // Three attempts have failed, each followed by its back-off, once the fourth begins.
  ASSERT_TRUE(lines.wait_for("connecting ws://", 4));
  QCoreApplication::processEvents();
  window_->refresh_status();
  EXPECT_EQ(window_->state_text(), "连接中");
  EXPECT_TRUE(states_.empty()) << states_.front().first;
}

TEST_F(StatusWindow, ReadsOnlineSoonAfterTheConnectionOpens) {
  WsTestServer server;
  open(server.url());
  ASSERT_TRUE(wait_until([&] { return online(); }));
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);
  auto hello = conn->next();
  ASSERT_EQ(message_type(hello), "hello-device");
  ASSERT_FALSE(states_.empty());
  const auto delay = std::chrono::duration<double>(states_.back().second - hello->at).count();
  std::cout << "state reads online " << delay * 1000 << " ms after hello-device arrived\n";
  RecordProperty("online_after_hello_ms", static_cast<int>(delay * 1000));
  // The refresh runs once a second; the rest is slack for a loaded machine.
  EXPECT_LT(delay, 3.0);

  std::filesystem::create_directories(ORVI_GUI_ARTIFACT_DIR);
  const auto path = std::filesystem::path(ORVI_GUI_ARTIFACT_DIR) / "status-window.png";
  EXPECT_TRUE(window_->grab().save(QString::fromStdString(path.string())));
  std::cout << "screenshot: " << path << "\n";
}

TEST_F(StatusWindow, RestartClosesTheConnectionAndAnnouncesAgain) {
  WsTestServer server;
  open(server.url());
  ASSERT_TRUE(wait_until([&] { return online(); }));
  auto first = server.connection(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(message_type(first->next()), "hello-device");
  states_.clear();

  QTest::mouseClick(child<QPushButton>("restart"), Qt::LeftButton);
  EXPECT_TRUE(first->wait_closed(5s));
  auto second = server.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(message_type(second->next()), "hello-device");
  ASSERT_TRUE(wait_until([&] { return online(); }));
  ASSERT_GE(states_.size(), 2u);
  EXPECT_EQ(states_.front().first, "连接中");
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(StatusWindow, CopyButtonsPutExactlyTheShownValueOnTheClipboard) {
  WsTestServer server;
  open(server.url());
  // Another X client reads the clipboard, as a paste into another program would.
  auto other_client = platform_->open_clipboard();
  ASSERT_TRUE(other_client);
  auto read_from_other_client = [&] {
    auto text = std::async(std::launch::async, [&] { return other_client->get_text(); });
    // The window answers the request on this thread.
    EXPECT_TRUE(wait_until([&] { return text.wait_for(0s) == std::future_status::ready; }));
    return text.get();
  };

  const std::pair<const char*, const char*> cases[] = {
      {"deviceIdCopy", "deviceIdValue"},
      {"codeCopy", "codeValue"},
      {"copyDeviceId", "deviceIdValue"},
      {"copyCode", "codeValue"},
  };
  for (const auto& [button, value] : cases) {
    SCOPED_TRACE(button);
    QGuiApplication::clipboard()->setText("something else");
    QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
    const QString shown = child<QLabel>(value)->text();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
    EXPECT_EQ(read_from_other_client(), shown.toStdString());
  }
  EXPECT_EQ(child<QPushButton>("copyDeviceId")->text(), "复制设备 ID");
  EXPECT_EQ(child<QPushButton>("copyCode")->text(), "复制验证码");
  EXPECT_EQ(child<QPushButton>("restart")->text(), "重启连接");
}

// Answers the next close question with `answer`, noting what it said.
struct QuestionSeen {
  QString title, text;
  bool has_ok = false, has_cancel = false;
};
void answer_next_question(QMessageBox::StandardButton answer, QuestionSeen& seen) {
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [timer, answer, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    seen = {box->windowTitle(), box->text(), box->button(QMessageBox::Ok) != nullptr,
            box->button(QMessageBox::Cancel) != nullptr};
    QTest::mouseClick(box->button(answer), Qt::LeftButton);
    timer->stop();
    timer->deleteLater();
  });
  timer->start(20);
}

TEST_F(StatusWindow, CloseAsksFirstAndOnlyOkTakesTheComputerOffline) {
  WsTestServer server;
  open(server.url());
  ASSERT_TRUE(wait_until([&] { return online(); }));
  auto conn = server.connection(0);
  ASSERT_TRUE(conn);

  QuestionSeen seen;
  answer_next_question(QMessageBox::Cancel, seen);
  EXPECT_FALSE(window_->close());
  EXPECT_EQ(seen.title, "退出");
  EXPECT_EQ(seen.text, "退出后这台电脑会离线，确认退出？");
  EXPECT_TRUE(seen.has_ok && seen.has_cancel);
  EXPECT_TRUE(window_->isVisible());
  // The engine still answers on the same connection: a controller leaving asks for a status.
  conn->send_text(R"({"type":"stop-control","sessionId":"s1","controllerCount":0})");
  EXPECT_EQ(message_type(next_of_type(*conn, "status")), "status");
  EXPECT_FALSE(conn->wait_closed(0s));
  EXPECT_EQ(window_->state_text(), "在线，正在等待 H5 控制");
  EXPECT_EQ(server.connection_count(), 1u);

  seen = {};
  answer_next_question(QMessageBox::Ok, seen);
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(seen.title, "退出");
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(conn->wait_closed(5s));
  EXPECT_EQ(window_->state_text(), "已停止");
  // Stopped for good: the connection loop ends instead of trying again, and no engine takes
  // its place.
  EXPECT_TRUE(wait_until([&] { return window_->engine_finished(); }, 5s));
  // The window's next refresh does not bring it back either.
  window_->refresh_status();
  EXPECT_TRUE(window_->engine_finished());
  EXPECT_EQ(window_->state_text(), "已停止");
  EXPECT_EQ(server.connection_count(), 1u);
}

}  // namespace
}  // namespace orvi
