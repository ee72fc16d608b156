// The host's window on a private X server: every tab's widgets where the Mac would draw them,
// the copy and permission buttons, closing and reopening, and orvi-host itself.

#include <signal.h>

#include <QClipboard>
#include <QTabWidget>

#include "host/window/elided_label.h"
#include "host/window/reopen.h"
#include "host/window/tabs.h"
#include "tests/host/window/window_fixture.h"
#include "tests/support/process.h"

namespace orvi::host::test {
namespace {

// Registers the Qt environment with googletest once for the whole program; googletest owns the
// object from then on, and the pointer is kept only so the registration runs during static
// initialisation.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Every expected text goes through here so that the Chinese literals in the tables are read as
// UTF-8.
QString u(const char* text) {
  return QString::fromUtf8(text);
}

// One expected widget, looked up by object name under its parent and compared field by field in
// check_rows.
struct WidgetRow {
  const char* name;
  QRect geometry;  // in its parent, top-left origin
  // Null skips the text check, as for containers and for the path label, whose text depends on the
  // test's folder.
  const char* text;
  int pixel_size;  // 0: the default font
  // Compared only together with a nonzero pixel_size; with the default font neither size nor
  // weight is checked.
  bool bold;
  // Compared for every row, so a widget that starts disabled, like stopButton, must say so here.
  bool enabled;
};

// Frames flipped by hand from the Mac's lower-left ones: y = parent height − y − height.
const WidgetRow WINDOW_ROWS[] = {
    {"card", {18, 18, 464, 344}, nullptr, 0, false, true},
    {"titleLabel", {20, 22, 410, 28}, "ORVI Farsee Agent", 20, true, true},
    {"subtitleLabel", {20, 54, 410, 20}, "macOS 被控端", 13, false, true},
    {"tabView", {14, 86, 436, 246}, nullptr, 0, false, true},
};
// Geometries are relative to the device tab's page, not to the card or the window.
const WidgetRow DEVICE_ROWS[] = {
    {"serverTitle", {18, 25, 70, 20}, "服务器", 13, false, true},
    {"serverValue", {92, 20, 314, 32}, "-", 14, false, true},
    {"idTitle", {18, 69, 70, 20}, "设备 ID", 13, false, true},
    {"idValue", {92, 64, 244, 32}, "-", 14, false, true},
    {"copyIdButton", {346, 64, 64, 32}, "复制", 0, false, true},
    {"codeTitle", {18, 113, 70, 20}, "验证码", 13, false, true},
    {"codeValue", {92, 108, 244, 32}, "-", 14, false, true},
    {"copyCodeButton", {346, 108, 64, 32}, "复制", 0, false, true},
    {"statusTitle", {18, 152, 70, 20}, "状态", 13, false, true},
    {"statusLabel", {92, 152, 300, 20}, "未启动", 13, true, true},
    {"startButton", {92, 178, 108, 32}, "启动服务", 0, false, true},
    {"stopButton", {212, 178, 108, 32}, "停止服务", 0, false, false},
};
// The request and settings buttons of each permission share one row band, offset by 68 pixels of
// tab height per permission.
const WidgetRow PERMISSION_ROWS[] = {
    {"screenTitle", {18, 44, 100, 20}, "录屏权限", 14, true, true},
    {"screenExplanation", {18, 64, 230, 20}, "允许网页端查看本机屏幕", 12, false, true},
    {"screenRequestButton", {262, 48, 68, 32}, "请求", 0, false, true},
    {"screenSettingsButton", {342, 48, 68, 32}, "设置", 0, false, true},
    {"inputTitle", {18, 112, 100, 20}, "辅助功能", 14, true, true},
    {"inputExplanation", {18, 132, 230, 20}, "允许 Agent 控制鼠标和键盘", 12, false, true},
    {"inputRequestButton", {262, 116, 68, 32}, "请求", 0, false, true},
    {"inputSettingsButton", {342, 116, 68, 32}, "设置", 0, false, true},
};
// filePathLabel carries no fixed text because it shows the test's receive folder, which the test
// compares through fullText instead.
const WidgetRow FILES_ROWS[] = {
    {"filesTitle", {18, 20, 96, 20}, "收到的文件", 14, true, true},
    {"filePathLabel", {18, 44, 246, 18}, nullptr, 11, false, true},
    {"openFolderButton", {266, 26, 86, 28}, "打开文件夹", 0, false, true},
    {"refreshButton", {356, 26, 56, 28}, "刷新", 0, false, true},
    {"fileScrollView", {18, 68, 394, 138}, nullptr, 0, false, true},
    {"fileEmptyLabel", {34, 128, 220, 20}, "暂无收到的文件", 12, false, true},
};

// Only labels and buttons have texts in the tables; any other widget yields an empty string, so a
// row with a text that names a different widget type fails.
QString widget_text(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  return {};
}

class HostWindowTest : public WindowTest {
 protected:
  // Checks a half-open range of rows. findChild searches recursively, so the parentWidget check is
  // what pins each widget to this exact parent. ASSERT_TRUE returns from this helper only, leaving
  // the rest of the range unchecked when a widget is missing.
  void check_rows(QWidget* parent, const WidgetRow* begin, const WidgetRow* end) {
    for (const WidgetRow* row = begin; row != end; ++row) {
      SCOPED_TRACE(row->name);
      QWidget* widget = parent->findChild<QWidget*>(row->name);
      ASSERT_TRUE(widget);
      EXPECT_EQ(widget->parentWidget(), parent);
      EXPECT_EQ(widget->geometry(), row->geometry);
      if (row->text) {
        EXPECT_EQ(widget_text(widget), u(row->text));
      }
      if (row->pixel_size) {
        EXPECT_EQ(widget->font().pixelSize(), row->pixel_size);
        EXPECT_EQ(widget->font().bold(), row->bold);
      }
      EXPECT_EQ(widget->isEnabled(), row->enabled);
    }
  }

  // An agent that cannot run leaves the identity fields at "-".
  HostSettings without_identity() {
    HostSettings s = settings();
    // Nothing is created at this path inside the temporary folder.
    s.agent_path = tmp_ / "no-agent";
    return s;
  }

  // Saves a grab of the whole window as host_window_<name>.png in the artifact folder, creating
  // the folder first; for the files tab that is host_window_files.png.
  void screenshot(const char* name) {
    std::filesystem::create_directories(ORVI_HOST_ARTIFACT_DIR);
    const QString path = QString(ORVI_HOST_ARTIFACT_DIR) + "/host_window_" + name + ".png";
    EXPECT_TRUE(window().widget()->grab().save(path)) << path.toStdString();
  }
};

TEST_F(HostWindowTest, EveryTabsWidgetsStandWhereTheyShouldWithTheirTextsAndStates) {
  // Names and sizes that the files tab shows in its screenshot.
  std::filesystem::create_directories(receive_dir());
  // 123456 bytes, which size_text rounds to 123 KB; the second file's 2345678 bytes show as 2.3
  // MB.
  std::ofstream(receive_dir() / "会议纪要.pdf") << std::string(123456, 'x');
  std::ofstream(receive_dir() / "photo.jpg") << std::string(2345678, 'x');
  launch(without_identity());
  QWidget* root = window().widget();
  // Waits for the first listing as well as visibility, so the files tab is filled before its
  // screenshot and before the empty-label check.
  ASSERT_TRUE(qt_until([&] { return root->isVisible() && files().listingsShown() > 0; }));
  EXPECT_EQ(root->windowTitle(), "ORVI Farsee Agent");
  EXPECT_EQ(root->size(), QSize(500, 380));
  // Equal minimum and maximum sizes keep the window from being resized.
  EXPECT_EQ(root->minimumSize(), root->maximumSize());
  EXPECT_FALSE(root->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(root->palette().color(QPalette::Window), QColor::fromRgbF(0.957f, 0.969f, 0.984f));
  // Only the card sits directly on the root; the other window rows live inside the card, hence the
  // range is split after the first row.
  check_rows(root, std::begin(WINDOW_ROWS), std::begin(WINDOW_ROWS) + 1);
  QWidget* card = find("card");
  check_rows(card, std::begin(WINDOW_ROWS) + 1, std::end(WINDOW_ROWS));

  QTabWidget* tabs = window().tabs();
  ASSERT_EQ(tabs->count(), 3);
  const char* names[] = {"device", "permissions", "files"};
  const char* labels[] = {"设备", "权限", "文件"};
  const std::pair<const WidgetRow*, const WidgetRow*> rows[] = {
      {std::begin(DEVICE_ROWS), std::end(DEVICE_ROWS)},
      {std::begin(PERMISSION_ROWS), std::end(PERMISSION_ROWS)},
      {std::begin(FILES_ROWS), std::end(FILES_ROWS)},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tabs->widget(i)->objectName(), names[i]);
    EXPECT_EQ(tabs->tabText(i), u(labels[i]));
    // Showing the tab and processing events lets its page lay out before geometries are read and
    // the screenshot is taken.
    tabs->setCurrentIndex(i);
    QCoreApplication::processEvents();
    check_rows(tabs->widget(i), rows[i].first, rows[i].second);
    screenshot(names[i]);
  }

  for (const char* name : {"serverValue", "idValue", "codeValue"}) {
    SCOPED_TRACE(name);
    auto* field = find<QLabel>(name);
    EXPECT_EQ(field->textInteractionFlags(), Qt::TextSelectableByMouse);
    EXPECT_EQ(field->font().weight(), QFont::Medium);
    // Passes if the requested font asks for fixed pitch or the font actually resolved is fixed
    // pitch, so a monospace family found by the font system is enough.
    EXPECT_TRUE(field->font().fixedPitch() || QFontInfo(field->font()).fixedPitch());
    EXPECT_TRUE(field->autoFillBackground());
    EXPECT_EQ(field->palette().color(QPalette::Window), QColor::fromRgbF(0.933f, 0.953f, 0.973f));
  }
  EXPECT_EQ(find("statusLabel")->palette().color(QPalette::WindowText), QColor(0, 122, 255));
  // The copy buttons carry an identifier property, which copyClicked reads to choose the field it
  // copies.
  EXPECT_EQ(find("copyIdButton")->property(IDENTIFIER_PROPERTY).toString(), u("设备 ID"));
  EXPECT_EQ(find("copyCodeButton")->property(IDENTIFIER_PROPERTY).toString(), u("验证码"));
  // Two files: the empty label hides, the path shows the folder.
  EXPECT_FALSE(find("fileEmptyLabel")->isVisible());
  EXPECT_EQ(dynamic_cast<ElidedLabel*>(find<QLabel>("filePathLabel"))->fullText(),
            QString::fromStdString(receive_dir().string()));
}

TEST_F(HostWindowTest, CopyPutsExactlyTheFieldsTextOnTheClipboard) {
  AppDelegate& host = launch(without_identity());
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto copy_with = [&](const char* button) {
    // Resetting clipboard and status before each click makes a click that does nothing show up as
    // a mismatch, not as the previous case's leftover.
    clipboard->setText("stale");
    host.statusLabel.set_text("未启动");
    find<QPushButton>(button)->click();
    EXPECT_EQ(host.statusLabel.text(), "已复制");
    return clipboard->text();
  };
  // Before any identity: the fields' "-".
  EXPECT_EQ(copy_with("copyIdButton"), "-");
  EXPECT_EQ(copy_with("copyCodeButton"), "-");

  // Setting the fields directly, without an agent, checks that a copy takes whatever text the
  // field shows at that moment.
  host.idValue.set_text("WXYZ-9876");
  host.codeValue.set_text("135790");
  EXPECT_EQ(find<QLabel>("idValue")->text(), "WXYZ-9876");
  EXPECT_EQ(copy_with("copyIdButton"), "WXYZ-9876");
  EXPECT_EQ(copy_with("copyCodeButton"), "135790");

  // Any sender but the code's copies the device ID.
  struct Case {
    const char* identifier;
    const char* copied;
  } cases[] = {{"验证码", "135790"},
               {"设备 ID", "WXYZ-9876"},
               {"验证码 ", "WXYZ-9876"},
               {"", "WXYZ-9876"},
               {nullptr, "WXYZ-9876"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier ? c.identifier : "(none)");
    // A fresh QObject for each case keeps a property set in one case from leaking into the next.
    QObject sender;
    if (c.identifier) sender.setProperty(IDENTIFIER_PROPERTY, u(c.identifier));
    copyClicked(host, &sender);
    EXPECT_EQ(clipboard->text(), u(c.copied));
  }
  // A null sender also falls back to the device ID.
  copyClicked(host, nullptr);
  EXPECT_EQ(clipboard->text(), "WXYZ-9876");
}

TEST_F(HostWindowTest, EachPermissionButtonReachesItsOwnAction) {
  AppDelegate& host = launch();
  // Screen recording starts untrusted, so its request button's success message and the trusted
  // check afterwards both come from the click.
  permissions_.set_screen(false);
  const std::pair<const char*, const char*> cases[] = {
      {"screenRequestButton", "录屏权限已开启，正在刷新服务"},
      {"screenSettingsButton", "已打开录屏权限设置"},
      {"inputRequestButton", "辅助功能权限已开启，正在刷新服务"},
      {"inputSettingsButton", "已打开辅助功能设置"},
  };
  for (const auto& [button, status] : cases) {
    SCOPED_TRACE(button);
    // Resetting the status to "-" means each expected message must come from this click.
    host.statusLabel.set_text("-");
    find<QPushButton>(button)->click();
    EXPECT_EQ(host.statusLabel.text(), status);
  }
  EXPECT_TRUE(permissions_.screen_trusted());
  EXPECT_TRUE(permissions_.input_trusted());
  // Both settings buttons ran the settings script, each for its own pane.
  const std::string tools = read_file(tmp_ / "tools.log");
  EXPECT_NE(tools.find("Privacy_ScreenCapture"), std::string::npos);
  EXPECT_NE(tools.find("Privacy_Accessibility"), std::string::npos);
}

TEST_F(HostWindowTest, ClosingHidesTheWindowTheAgentRunsOnAndReopeningShowsIt) {
  AppDelegate& host = launch();
  QWidget* root = window().widget();
  ASSERT_TRUE(qt_until([&] { return root->isVisible(); }));
  EXPECT_EQ(find<QLabel>("idValue")->text(), "ABCD-1234");

  find<QPushButton>("startButton")->click();
  // Clicking start moves straight to the connecting state and swaps which of start and stop is
  // enabled.
  EXPECT_EQ(find<QLabel>("statusLabel")->text(), u("正在连接服务器"));
  EXPECT_FALSE(find("startButton")->isEnabled());
  EXPECT_TRUE(find("stopButton")->isEnabled());
  // The fake scheduler moves 1500 ms forward without real waiting, which brings the status to
  // online.
  scheduler_.advance(1500ms);
  EXPECT_EQ(find<QLabel>("statusLabel")->text(), u("在线，等待 H5 控制"));

  root->close();
  // With quitOnLastWindowClosed false, Qt keeps the application running after the window closes,
  // so the agent can keep running too.
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  ASSERT_TRUE(qt_until([&] { return !root->isVisible(); }));
  EXPECT_TRUE(host.agentRunning());

  // A second launch asks over the reopen channel; the window comes back, the agent untouched.
  const pid_t pid = host.agentPid();
  // The channel name is derived from the identifier, the user id and the test's home folder.
  const std::string name =
      reopen_channel_name("com.orvi-farsee.test", ::getuid(), (tmp_ / "home").string());
  // The listener's callback activates the window; it listens until the returned server object is
  // reset.
  auto server = listen_for_reopen(name, [&] { host.window->activate(); });
  ASSERT_TRUE(server);
  EXPECT_TRUE(ask_running_host_to_reopen(name));
  EXPECT_TRUE(qt_until([&] { return root->isVisible(); }));
  EXPECT_EQ(host.agentPid(), pid);
  server.reset();
  // After the reset the same request returns false, which shows the earlier reply came from this
  // listener.
  EXPECT_FALSE(ask_running_host_to_reopen(name));

  find<QPushButton>("stopButton")->click();
  EXPECT_EQ(find<QLabel>("statusLabel")->text(), u("已停止"));
  // Stopping must end the agent process; its pid is polled until it is gone.
  EXPECT_TRUE(qt_until([&] { return process_gone(pid); }));
}

TEST_F(HostWindowTest, SigtermToTheHostEndsItsAgent) {
  // One round with a normal fake agent and one in stubborn mode, so the host's shutdown has to end
  // both.
  for (const char* agent_mode : {"", "stubborn"}) {
    SCOPED_TRACE(agent_mode);
    // Removing the runs record makes agent_runs count only this round's start.
    std::filesystem::remove(tmp_ / "runs");
    orvi::test::ChildProcess host_process(
        ORVI_HOST_BINARY, {"--auto-start"},
        {{"DISPLAY", QtEnvironment::display()},
         {"ORVI_HOST_AGENT", (tmp_ / "orvi-agent-helper").string()},
         {"FAKE_AGENT", agent_mode},
         {"HOME", (tmp_ / "home").string()}});
    ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
    const pid_t agent = agent_pid(0);
    host_process.signal(SIGTERM);
    // Exit status 0 within 20 s means the host handled SIGTERM and returned normally.
    EXPECT_EQ(host_process.wait(20s), 0);
    EXPECT_TRUE(process_gone(agent));
  }
}

TEST_F(HostWindowTest, ASecondLaunchForTheSameHomeLeavesTheRunningHostAlone) {
  const orvi::test::EnvChanges env{{"DISPLAY", QtEnvironment::display()},
                                   {"ORVI_HOST_AGENT", (tmp_ / "orvi-agent-helper").string()},
                                   {"HOME", (tmp_ / "home").string()}};
  orvi::test::ChildProcess first(ORVI_HOST_BINARY, {"--auto-start"}, env);
  ASSERT_TRUE(eventually([&] { return agent_runs().size() == 1; }));
  // Started with the same environment, so it has the same home folder as the first.
  orvi::test::ChildProcess second(ORVI_HOST_BINARY, {"--auto-start"}, env);
  // The second process has to end on its own while the first is still running.
  EXPECT_EQ(second.wait(20s), 0);
  // Still one run recorded: the second launch started no agent, and the first one's agent is still
  // alive.
  EXPECT_EQ(agent_runs().size(), 1u);
  EXPECT_FALSE(process_gone(agent_pid(0)));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(20s), 0);
}

}  // namespace
}  // namespace orvi::host::test
