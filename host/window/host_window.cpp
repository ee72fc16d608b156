/*
 * Builds the host's single window: a fixed-size window with a white rounded card that holds the
 * app's title, a subtitle and the three tabs, centred on the primary screen. The received-files
 * panel lives here so that its lister stops before the window's widgets go.
 * AppDelegate::refreshReceivedFiles reaches the panel through the window handle.
 */
#include "host/window/host_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "host/window/tabs.h"
#include "host/window/window_style.h"

namespace orvi::host {
namespace {

constexpr int WINDOW_WIDTH = 500;
constexpr int WINDOW_HEIGHT = 380;
constexpr int CARD_HEIGHT = 344;

}  // namespace

// Members are built in declaration order, so workspace_ exists before the panel takes a reference
// to it.
HostWindow::HostWindow(AppDelegate& delegate, std::unique_ptr<Workspace> workspace)
    : workspace_(std::move(workspace)),
      window_(std::make_unique<QWidget>(
          nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint)),
      files_(std::make_unique<ReceivedFilesPanel>(delegate, *workspace_)) {
  QWidget* root = window_.get();
  root->setObjectName("hostWindow");
  root->setWindowTitle("ORVI Farsee Agent");
  root->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  fill_background(root, window_background());

  auto* card = new RoundedView(QColor(Qt::white), 8, root);
  card->setObjectName("card");
  place(card, WINDOW_HEIGHT, 18, 18, 464, CARD_HEIGHT);

  auto* title = make_label("ORVI Farsee Agent", card, "titleLabel", system_font(20, Weight::bold),
                           label_colour());
  place(title, CARD_HEIGHT, 20, 294, 410, 28);
  auto* subtitle = make_label(QString::fromUtf8("macOS 被控端"), card, "subtitleLabel",
                              system_font(13), secondary_label_colour());
  place(subtitle, CARD_HEIGHT, 20, 270, 410, 20);

  tabs_ = new QTabWidget(card);
  tabs_->setObjectName("tabView");
  tabs_->setTabPosition(QTabWidget::North);
  tabs_->setDocumentMode(false);
  place(tabs_, CARD_HEIGHT, 14, 12, 436, 246);
  tabs_->addTab(deviceTab(delegate), QString::fromUtf8("设备"));
  tabs_->addTab(permissionTab(delegate), QString::fromUtf8("权限"));
  tabs_->addTab(files_->filesTab(), QString::fromUtf8("文件"));

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres the window on the available area: on an area that starts at 0,0 and is 1440 × 900,
    // its centre (719, 449) minus the window's (249, 189) puts the corner at (470, 260).
    root->move(screen->availableGeometry().center() - root->rect().center());
  }

  // Closing hides the window; only quitting ends the app.
  QApplication::setQuitOnLastWindowClosed(false);
  // The Mac activates an app whose Dock icon is clicked; a hidden window comes back then.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, root,
                   [this](Qt::ApplicationState state) {
                     // Only a hidden window is shown again; activating the app while the window is
                     // visible changes nothing here.
                     if (state == Qt::ApplicationActive && !window_->isVisible()) activate();
                   });
}

HostWindow::~HostWindow() = default;

void HostWindow::activate() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void HostWindow::refreshReceivedFiles() {
  files_->refreshReceivedFiles();
}

std::unique_ptr<HostWindowHandle> make_host_window(AppDelegate& delegate,
                                                   std::unique_ptr<Workspace> workspace) {
  return std::make_unique<HostWindow>(delegate, std::move(workspace));
}

void AppDelegate::refreshReceivedFiles() {
  // Before a window exists the call does nothing.
  if (window) window->refreshReceivedFiles();
}

}  // namespace orvi::host
