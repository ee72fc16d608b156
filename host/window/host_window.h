#pragma once
// The host app's window: a fixed 500 × 380 window with the app's name and a card of three tabs
// (device, permissions, received files). Built once at launch, never rebuilt; it follows the
// delegate's labels and buttons. Closing it only hides it: the app and the agent go on, and
// reopening the app (a second launch, or activating it) shows it again.

#include <QTabWidget>
#include <QWidget>
#include <memory>

#include "host/platform/workspace.h"
#include "host/shell/app_delegate.h"
#include "host/window/files_tab.h"

namespace orvi::host {

class HostWindow final : public HostWindowHandle {
 public:
  HostWindow(AppDelegate& delegate, std::unique_ptr<Workspace> workspace);
  ~HostWindow() override;

  void activate() override;
  void refreshReceivedFiles() override;

  QWidget* widget() const { return window_.get(); }
  QTabWidget* tabs() const { return tabs_; }
  ReceivedFilesPanel& files() { return *files_; }

 private:
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<QWidget> window_;
  QTabWidget* tabs_ = nullptr;
  // Before the window goes: its lister must stop while the rows it fills still exist.
  std::unique_ptr<ReceivedFilesPanel> files_;
};

std::unique_ptr<HostWindowHandle> make_host_window(
    AppDelegate& delegate, std::unique_ptr<Workspace> workspace = make_system_workspace());

}  // namespace orvi::host
