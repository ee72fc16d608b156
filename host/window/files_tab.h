#pragma once
// The received-files tab: the newest files in the receive folder, each with an open and a
// reveal button, the folder's path, and buttons to open the folder and to refresh.
//
// A refresh asks the folder lister (its own thread) for a listing and returns at once; the
// listing comes back to the main thread, and the rows are rebuilt only when it differs from
// what they show, so a button being pressed is never swapped for another under the pointer.
// Main thread only, except the lister.

#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "host/platform/workspace.h"
#include "host/shell/app_delegate.h"
#include "host/window/received_files.h"

namespace orvi::host {

class ElidedLabel;

// A row's button, carrying the file it acts on.
class FileActionButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  std::optional<std::filesystem::path> fileURL;
};

class ReceivedFilesPanel {
 public:
  static constexpr std::size_t MAX_ROWS = 50;

  ReceivedFilesPanel(AppDelegate& delegate, Workspace& workspace);
  ~ReceivedFilesPanel();
  ReceivedFilesPanel(const ReceivedFilesPanel&) = delete;
  ReceivedFilesPanel& operator=(const ReceivedFilesPanel&) = delete;

  // The tab's page; the first refresh follows from the event loop.
  QWidget* filesTab();

  void refreshReceivedFiles();
  void refreshReceivedFilesClicked();
  void openReceivedFilesFolder();
  void openReceivedFile(const QObject* sender);
  void locateReceivedFile(const QObject* sender);

  const std::filesystem::path& folder() const { return folder_; }
  // Listings that have reached the main thread so far.
  std::size_t listingsShown() const { return listings_shown_; }

 private:
  void show_listing(const ReceivedFileListing& listing);
  QWidget* receivedFileRow(const ReceivedFile& file);

  AppDelegate& delegate_;
  Workspace& workspace_;
  const std::filesystem::path folder_;
  QPointer<QWidget> file_list_stack_;
  QPointer<QWidget> file_empty_label_;
  QPointer<ElidedLabel> file_path_label_;
  std::vector<QPointer<QWidget>> rows_;
  std::optional<std::vector<ReceivedFile>> shown_;
  std::size_t listings_shown_ = 0;
  // Receives the listings' hops to the main thread; hops still queued when it goes are dropped.
  QObject hop_target_;
  // Last, so that it stops before anything its results would reach goes away.
  std::unique_ptr<FolderLister> lister_;
};

}  // namespace orvi::host
