/*
 * Builds the received-files tab and keeps its rows in step with the receive folder. A refresh
 * shows the folder's path and hands the folder to the lister. The lister's callback runs on the
 * lister's thread and queues show_listing onto hop_target_. show_listing rebuilds the rows only
 * when the newest files differ from what shown_ holds. Each row's open and locate buttons carry
 * their file's path and re-check it before passing it to the workspace.
 */
#include "host/window/files_tab.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/receive_folder.h"
#include "host/window/elided_label.h"
#include "host/window/window_style.h"

namespace orvi::host {
namespace {

constexpr int ROW_WIDTH = 374;
// A row is 52 high, rows are 6 apart, and the stack has a 6 inset on each side; these give the 58
// per row and the 12 used when sizing the stack.
constexpr int ROW_HEIGHT = 52;
constexpr int STACK_WIDTH = 392;
constexpr int STACK_MIN_HEIGHT = 138;
constexpr int STACK_SPACING = 6;
constexpr int STACK_INSET = 6;

QPushButton* panel_button(const char* title, QWidget* page, const char* name) {
  auto* button = new QPushButton(QString::fromUtf8(title), page);
  button->setObjectName(name);
  return button;
}

// One line for the tests of the whole program: the rows as they are shown, names escaped as
// their labels show them.
void report_listing(const ReceivedFileListing& listing) {
  // ordered_json keeps keys in insertion order, so each row reads name then detail and the line
  // reads total then shown.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const ReceivedFile& file : listing.newest) {
    rows.push_back({{"name", escape_bidi_controls(file.name)}, {"detail", detail_text(file)}});
  }
  const nlohmann::ordered_json line = {{"total", listing.total}, {"shown", rows}};
  // The replace handler turns invalid UTF-8 in a file name into a replacement character instead of
  // throwing.
  const std::string text =
      "host files: " + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ReceivedFilesPanel::ReceivedFilesPanel(AppDelegate& delegate, Workspace& workspace)
    : delegate_(delegate),
      workspace_(workspace),
      folder_(receive_folder(delegate.settings().home)),
      lister_(std::make_unique<FolderLister>(MAX_ROWS, [this](ReceivedFileListing listing) {
        // Runs on the lister's thread; the listing goes into a shared pointer so any copies of the
        // queued call share one listing.
        auto shared = std::make_shared<const ReceivedFileListing>(std::move(listing));
        QMetaObject::invokeMethod(
            &hop_target_, [this, shared] { show_listing(*shared); }, Qt::QueuedConnection);
      })) {}

ReceivedFilesPanel::~ReceivedFilesPanel() = default;

QWidget* ReceivedFilesPanel::filesTab() {
  auto* page = new QWidget;
  page->setObjectName("files");
  page->resize(PAGE_WIDTH, PAGE_HEIGHT);

  auto* title = make_label(QString::fromUtf8("收到的文件"), page, "filesTitle",
                           system_font(14, Weight::bold), label_colour());
  place(title, PAGE_HEIGHT, 18, 178, 96, 20);

  auto* path = new ElidedLabel(Qt::ElideMiddle, page);
  path->setObjectName("filePathLabel");
  path->setFont(system_font(11));
  set_text_colour(path, secondary_label_colour());
  place(path, PAGE_HEIGHT, 18, 156, 246, 18);
  file_path_label_ = path;

  auto* open_folder = panel_button("打开文件夹", page, "openFolderButton");
  place(open_folder, PAGE_HEIGHT, 266, 164, 86, 28);
  auto* refresh = panel_button("刷新", page, "refreshButton");
  place(refresh, PAGE_HEIGHT, 356, 164, 56, 28);

  auto* scroll = new QScrollArea(page);
  scroll->setObjectName("fileScrollView");
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  // Not resizable: the stack keeps the size set below and in show_listing, and the area scrolls
  // when that size is taller than the view.
  scroll->setWidgetResizable(false);
  place(scroll, PAGE_HEIGHT, 18, 12, 394, 138);

  auto* stack = new QWidget;
  stack->setObjectName("fileListStack");
  auto* layout = new QVBoxLayout(stack);
  layout->setSpacing(STACK_SPACING);
  layout->setContentsMargins(STACK_INSET, STACK_INSET, STACK_INSET, STACK_INSET);
  layout->setAlignment(Qt::AlignTop);
  stack->setGeometry(0, 0, STACK_WIDTH, STACK_MIN_HEIGHT);
  scroll->setWidget(stack);
  file_list_stack_ = stack;

  auto* empty = make_label(QString::fromUtf8("暂无收到的文件"), page, "fileEmptyLabel",
                           system_font(12), secondary_label_colour());
  place(empty, PAGE_HEIGHT, 34, 70, 220, 20);
  empty->hide();
  empty->raise();
  file_empty_label_ = empty;

  QObject::connect(open_folder, &QPushButton::clicked, [this] { openReceivedFilesFolder(); });
  QObject::connect(refresh, &QPushButton::clicked, [this] { refreshReceivedFilesClicked(); });
  // Queued, so the first refresh runs only once the event loop resumes, after the page and its
  // path label exist.
  QMetaObject::invokeMethod(
      &hop_target_, [this] { refreshReceivedFiles(); }, Qt::QueuedConnection);
  return page;
}

void ReceivedFilesPanel::refreshReceivedFiles() {
  // The path label exists only once filesTab has run; the lister is asked either way.
  if (file_path_label_) file_path_label_->setFullText(qstr(folder_.string()));
  lister_->request(folder_);
}

void ReceivedFilesPanel::refreshReceivedFilesClicked() {
  refreshReceivedFiles();
  delegate_.statusLabel.set_text("文件列表已刷新");
}

void ReceivedFilesPanel::openReceivedFilesFolder() {
  // A folder that cannot be created is still passed to the workspace.
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  workspace_.open_folder(folder_);
}

void ReceivedFilesPanel::openReceivedFile(const QObject* sender) {
  const auto* button = dynamic_cast<const FileActionButton*>(sender);
  if (!button || !button->fileURL) return;
  // The row may be up to five seconds old: what is there now must still be a plain file, not a
  // link put in its place that leads elsewhere.
  if (!is_regular_file_now(*button->fileURL)) return;
  workspace_.open_file(*button->fileURL);
}

void ReceivedFilesPanel::locateReceivedFile(const QObject* sender) {
  const auto* button = dynamic_cast<const FileActionButton*>(sender);
  if (!button || !button->fileURL) return;
  if (!is_regular_file_now(*button->fileURL)) return;
  workspace_.reveal_file(*button->fileURL);
}

void ReceivedFilesPanel::show_listing(const ReceivedFileListing& listing) {
  ++listings_shown_;
  // Counted before this check, so listings that arrive before the page exists are still counted,
  // then dropped.
  if (!file_list_stack_ || !file_empty_label_) return;
  // Set from total, which counts every file, and set before the equality check so it holds even
  // when the rows are kept.
  file_empty_label_->setVisible(listing.total == 0);
  // An equal list keeps the current rows, so a button under the pointer stays the same widget.
  if (shown_ && *shown_ == listing.newest) return;
  shown_ = listing.newest;

  auto* layout = file_list_stack_->layout();
  for (QPointer<QWidget>& row : rows_) {
    if (!row) continue;
    layout->removeWidget(row);
    row->hide();
    // Later, not now: this may run while one of the row's buttons is being clicked.
    row->deleteLater();
  }
  rows_.clear();
  for (const ReceivedFile& file : listing.newest) {
    QWidget* row = receivedFileRow(file);
    layout->addWidget(row);
    rows_.emplace_back(row);
  }
  const int n = int(listing.newest.size());
  // Each row takes 58 (52 high plus 6 spacing) and the two insets take 12, never less than 138:
  // two rows give 128, raised to 138; three give 186.
  file_list_stack_->resize(STACK_WIDTH, std::max(12 + 58 * n, STACK_MIN_HEIGHT));
  layout->activate();
  // Only a listing that rebuilt the rows is reported, since equal ones returned above.
  if (delegate_.settings().report_file_listings) report_listing(listing);
}

QWidget* ReceivedFilesPanel::receivedFileRow(const ReceivedFile& file) {
  auto* row = new RoundedView(file_row_background(), 6);
  row->setObjectName("fileRow");
  row->resize(ROW_WIDTH, ROW_HEIGHT);
  row->setFixedHeight(ROW_HEIGHT);

  auto* name = new ElidedLabel(Qt::ElideMiddle, row);
  name->setObjectName("fileName");
  name->setFont(system_font(12, Weight::bold));
  set_text_colour(name, label_colour());
  place(name, ROW_HEIGHT, 10, 27, 220, 18);
  // Escaped so that direction controls in a name show as text instead of reordering it; the report
  // uses the same escaping.
  name->setFullText(qstr(escape_bidi_controls(file.name)));

  auto* detail = new ElidedLabel(Qt::ElideRight, row);
  detail->setObjectName("fileDetail");
  detail->setFont(system_font(11));
  set_text_colour(detail, secondary_label_colour());
  place(detail, ROW_HEIGHT, 10, 8, 220, 16);
  detail->setFullText(qstr(detail_text(file)));

  auto* open = new FileActionButton(QString::fromUtf8("打开"), row);
  open->setObjectName("openFileButton");
  open->fileURL = file.path;
  place(open, ROW_HEIGHT, 236, 12, 54, 28);
  auto* locate = new FileActionButton(QString::fromUtf8("定位"), row);
  locate->setObjectName("locateFileButton");
  locate->fileURL = file.path;
  place(locate, ROW_HEIGHT, 300, 12, 54, 28);

  // Each lambda passes its own button, whose fileURL the handler reads; the connection ends when
  // the button is deleted with its row.
  QObject::connect(open, &QPushButton::clicked, [this, open] { openReceivedFile(open); });
  QObject::connect(locate, &QPushButton::clicked, [this, locate] { locateReceivedFile(locate); });
  return row;
}

}  // namespace orvi::host
