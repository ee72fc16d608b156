#include "host/shell/host_window.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace orvi::host {
namespace {

QString q(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QLabel* follow(Label& label, QWidget* parent, const char* name) {
  auto* widget = new QLabel(q(label.text()), parent);
  widget->setObjectName(name);
  label.observe([widget, &label] { widget->setText(q(label.text())); });
  return widget;
}

QPushButton* follow(Button& button, QWidget* parent, const char* name) {
  auto* widget = new QPushButton(q(button.title()), parent);
  widget->setObjectName(name);
  widget->setEnabled(button.enabled());
  button.observe([widget, &button] { widget->setEnabled(button.enabled()); });
  return widget;
}

QPushButton* action_button(const char* title, const char* name, QWidget* parent) {
  auto* widget = new QPushButton(QString::fromUtf8(title), parent);
  widget->setObjectName(name);
  return widget;
}

class HostWindow final : public HostWindowHandle {
 public:
  explicit HostWindow(AppDelegate& delegate) : window_(new QWidget) {
    window_->setObjectName("hostWindow");
    window_->setWindowTitle("ORVI Farsee Agent");
    window_->resize(500, 380);
    auto* layout = new QVBoxLayout(window_.get());
    auto* form = new QFormLayout;
    form->addRow(QString::fromUtf8("设备 ID"), follow(delegate.idValue, window_.get(), "idValue"));
    form->addRow(QString::fromUtf8("验证码"),
                 follow(delegate.codeValue, window_.get(), "codeValue"));
    form->addRow(QString::fromUtf8("服务器"),
                 follow(delegate.serverValue, window_.get(), "serverValue"));
    form->addRow(QString::fromUtf8("状态"),
                 follow(delegate.statusLabel, window_.get(), "statusLabel"));
    layout->addLayout(form);

    auto* service = new QHBoxLayout;
    auto* start = follow(delegate.startButton, window_.get(), "startButton");
    auto* stop = follow(delegate.stopButton, window_.get(), "stopButton");
    service->addWidget(start);
    service->addWidget(stop);
    layout->addLayout(service);

    auto* permissions = new QHBoxLayout;
    auto* request_screen = action_button("开启录屏权限", "requestScreenButton", window_.get());
    auto* request_input =
        action_button("开启辅助功能", "requestAccessibilityButton", window_.get());
    auto* open_screen = action_button("录屏设置", "openScreenSettingsButton", window_.get());
    auto* open_input =
        action_button("辅助功能设置", "openAccessibilitySettingsButton", window_.get());
    for (auto* button : {request_screen, request_input, open_screen, open_input}) {
      permissions->addWidget(button);
    }
    layout->addLayout(permissions);
    layout->addWidget(follow(delegate.filePathLabel, window_.get(), "filePathLabel"));
    layout->addWidget(follow(delegate.fileEmptyLabel, window_.get(), "fileEmptyLabel"));
    layout->addStretch();

    // The delegate outlives its window: it owns it.
    QObject::connect(start, &QPushButton::clicked, [&delegate] { delegate.startClicked(); });
    QObject::connect(stop, &QPushButton::clicked, [&delegate] { delegate.stopClicked(); });
    QObject::connect(request_screen, &QPushButton::clicked,
                     [&delegate] { delegate.requestScreenPermission(); });
    QObject::connect(request_input, &QPushButton::clicked,
                     [&delegate] { delegate.requestAccessibilityPermission(); });
    QObject::connect(open_screen, &QPushButton::clicked,
                     [&delegate] { delegate.openScreenSettings(); });
    QObject::connect(open_input, &QPushButton::clicked,
                     [&delegate] { delegate.openAccessibilitySettings(); });
  }

  void activate() override {
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

 private:
  std::unique_ptr<QWidget> window_;
};

}  // namespace

std::unique_ptr<HostWindowHandle> make_host_window(AppDelegate& delegate) {
  // Closing the window hides it; only quitting ends the app.
  QApplication::setQuitOnLastWindowClosed(false);
  return std::make_unique<HostWindow>(delegate);
}

}  // namespace orvi::host
