// The Linux stand-in's workspace: the desktop's URL handlers through Qt. Desktops have no common
// way to select one file, so revealing opens the file's folder.

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "host/platform/workspace.h"

namespace orvi::host {
namespace {

QUrl file_url(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

class DesktopServicesWorkspace final : public Workspace {
 public:
  void open_folder(const std::filesystem::path& folder) override {
    QDesktopServices::openUrl(file_url(folder));
  }
  void open_file(const std::filesystem::path& file) override {
    QDesktopServices::openUrl(file_url(file));
  }
  void reveal_file(const std::filesystem::path& file) override {
    QDesktopServices::openUrl(file_url(file.parent_path()));
  }
};

}  // namespace

std::unique_ptr<Workspace> make_system_workspace() {
  return std::make_unique<DesktopServicesWorkspace>();
}

}  // namespace orvi::host
