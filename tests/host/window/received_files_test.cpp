// The received-files tab on temporary home folders: which entries are listed and in what order,
// the rows and their texts, when it refreshes, what the buttons open, and a huge folder.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <QElapsedTimer>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <fstream>

#include "common/bridge_lines.h"
#include "host/window/elided_label.h"
#include "host/window/received_files.h"
#include "tests/host/window/window_fixture.h"

namespace orvi::host::test {
namespace {

namespace fs = std::filesystem;

// One a.m. UTC on 15 November 2023, and a second before it.
constexpr std::int64_t BASE_S = 1700010000;

// Writes bytes copies of 'x', then sets both access and modification time to mtime_s in whole
// seconds. The stream is a temporary, so it is flushed and closed before utimensat runs.
void make_file(const fs::path& path, std::size_t bytes, std::int64_t mtime_s) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> names_of(const std::vector<ReceivedFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  return names;
}

// The names in the order the directory hands them out.
std::vector<std::string> directory_order(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    // Skips ".", ".." and every other name starting with a dot, matching a listing that leaves dot
    // files out.
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Each test gets a fresh temporary folder; folder_ lies below it and does not exist until a test
// or the listing creates it.
class ReceivedFilesListing : public ::testing::Test {
 protected:
  orvi::test::TempDir tmp_;
  fs::path folder_ = tmp_ / "Downloads" / "ORVI-Farsee";
};

TEST_F(ReceivedFilesListing, OnlyRegularVisibleFilesCountAndLinksAreNeverFollowed) {
  fs::create_directories(folder_ / "subfolder");
  fs::create_directories(tmp_ / "outside" / "dir");
  make_file(tmp_ / "outside" / "secret.txt", 10, BASE_S + 100);
  const std::string chinese = "会议纪要.pdf";
  // Both names are 255 bytes long: 251 a's plus ".txt", and 85 three-byte UTF-8 characters; that
  // is the usual file-name length limit.
  const std::string long_ascii = std::string(251, 'a') + ".txt";
  std::string long_chinese;
  for (int i = 0; i < 85; ++i) long_chinese += "文";
  ASSERT_EQ(long_ascii.size(), 255u);
  ASSERT_EQ(long_chinese.size(), 255u);
  // Times fall in creation order: the Chinese name newest at BASE_S+3, then the long ASCII name,
  // then the long Chinese one, which is the expected listing order.
  make_file(folder_ / chinese, 1, BASE_S + 3);
  make_file(folder_ / long_ascii, 2, BASE_S + 2);
  make_file(folder_ / long_chinese, 3, BASE_S + 1);
  // Everything from here on must be left out: a hidden file, a file in a subfolder, links to a
  // file, to a directory and to nothing, and a named pipe.
  make_file(folder_ / ".hidden", 4, BASE_S + 50);
  make_file(folder_ / "subfolder" / "inner.txt", 5, BASE_S + 50);
  // The target is newer than every kept file (BASE_S+100), so a listing that followed the link
  // would put it first.
  fs::create_symlink(tmp_ / "outside" / "secret.txt", folder_ / "link-to-file");
  fs::create_symlink(tmp_ / "outside" / "dir", folder_ / "link-to-dir");
  fs::create_symlink(tmp_ / "nowhere", folder_ / "dangling");
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);

  // total counts every qualifying file, while newest holds at most the requested 50.
  const ReceivedFileListing listing = list_received_files(folder_, 50);
  EXPECT_EQ(listing.total, 3u);
  EXPECT_EQ(names_of(listing.newest),
            (std::vector<std::string>{chinese, long_ascii, long_chinese}));
  EXPECT_EQ(listing.newest[0].path, folder_ / chinese);
  EXPECT_EQ(listing.newest[0].size, 1);
  // Seconds become nanoseconds: (BASE_S+1) times one billion.
  EXPECT_EQ(listing.newest[2].modified_ns, (BASE_S + 1) * 1'000'000'000);
}

TEST_F(ReceivedFilesListing, NewestFirstKeepingTheNewestAndTheDirectorysOrderAmongEqualTimes) {
  fs::create_directories(folder_);
  // Created oldest last, so that creation order and time order disagree.
  for (int i = 0; i < 60; ++i) {
    // Because 37 and 60 share no factor, (i*37)%60 gives each offset from 0 to 59 exactly once, so
    // all times differ while creation order and time order disagree; i=1 gets 37 and i=2 gets 14.
    make_file(folder_ / ("f" + std::to_string(i)), 1, BASE_S - 1000 + (i * 37) % 60);
  }
  ReceivedFileListing listing = list_received_files(folder_, 50);
  EXPECT_EQ(listing.total, 60u);
  ASSERT_EQ(listing.newest.size(), 50u);
  for (std::size_t i = 1; i < listing.newest.size(); ++i) {
    // Strictly greater, since no two of the 60 times are equal.
    EXPECT_GT(listing.newest[i - 1].modified_ns, listing.newest[i].modified_ns);
  }
  // Keeping the newest 50 of offsets 0 to 59 drops offsets 0 to 9, so the oldest one kept has
  // offset 10.
  EXPECT_EQ(listing.newest.back().modified_ns, (BASE_S - 1000 + 10) * 1'000'000'000);

  fs::remove_all(folder_);
  fs::create_directories(folder_);
  // Six files share BASE_S and one is a second newer. The expected ties follow readdir's order, so
  // the test holds whatever order the file system uses.
  for (const char* name : {"m", "c", "x", "a", "q", "k"}) make_file(folder_ / name, 1, BASE_S);
  make_file(folder_ / "newer", 1, BASE_S + 1);
  std::vector<std::string> expected{"newer"};
  for (const auto& name : directory_order(folder_)) {
    if (name != "newer") expected.push_back(name);
  }
  // Kept whole, and cut to fewer than there are, the order among equals is the directory's.
  EXPECT_EQ(names_of(list_received_files(folder_, 50).newest), expected);
  expected.resize(4);
  // With a limit of 4 the result is "newer" plus the first three ties in directory order, not just
  // any three of them.
  EXPECT_EQ(names_of(list_received_files(folder_, 4).newest), expected);
}

TEST_F(ReceivedFilesListing, AMissingFolderIsCreatedAndListsNothing) {
  const ReceivedFileListing listing = list_received_files(folder_, 50);
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(listing.total, 0u);
  EXPECT_TRUE(listing.newest.empty());
  // A folder that cannot be made (a file in the way) lists nothing either.
  std::ofstream(tmp_ / "blocker") << "x";
  // Creating the folder fails here because a regular file is in the path, and the listing reports
  // zero rather than failing.
  EXPECT_EQ(list_received_files(tmp_ / "blocker" / "ORVI-Farsee", 50).total, 0u);
}

TEST(ReceivedFileTexts, SizesInDecimalUnits) {
  // Decimal units with rounding at each step: whole KB rounded to nearest (1499 gives 1, 1500
  // gives 2), one decimal in MB from 999,500 bytes, two decimals in GB from 999,950,000, and GB is
  // the largest unit, so 5e12 bytes show as 5000.00 GB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 KB"},
      {1, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1.0 MB"},
      {1'049'999, "1.0 MB"},
      {1'050'000, "1.1 MB"},
      {2'345'678, "2.3 MB"},
      {999'949'999, "999.9 MB"},
      {999'950'000, "1.00 GB"},
      {1'004'999'999, "1.00 GB"},
      {1'234'567'890, "1.23 GB"},
      {12'345'678'901, "12.35 GB"},
      {5'000'000'000'000, "5000.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(ReceivedFileTexts, TimesInTheLocalZone) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {"UTC0", 1700000000, "2023-11-14 22:13"}, {"CST-8", 1700000000, "2023-11-15 06:13"},
      {"EST5", 1700000000, "2023-11-14 17:13"}, {"UTC0", 0, "1970-01-01 00:00"},
      {"UTC0", -1, "1969-12-31 23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    orvi::test::ScopedEnv zone("TZ", c.zone);
    // 999,999,999 ns are added only for non-negative seconds, so the text has to drop the
    // sub-second part rather than round it. For -1 s the value stays exactly -1e9 ns, which must
    // fall in the minute before zero, not be rounded toward it.
    EXPECT_EQ(time_text(c.seconds * 1'000'000'000 + 999'999'999 * (c.seconds >= 0)), c.text);
  }
  orvi::test::ScopedEnv zone("TZ", "UTC0");
  // detail_text joins the size text and the time text with two spaces.
  EXPECT_EQ(detail_text({"/x", "x", 2'345'678, 1700000000LL * 1'000'000'000}),
            "2.3 MB  2023-11-14 22:13");
}

TEST(ReceivedFileTexts, BidirectionalControlsAreShownEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"invoice\u202Efdp.exe", "invoice\\u202Efdp.exe"},
      {"a\u2066b\u2069c\u200Ed\u200Fe\u061Cf", "a\\u2066b\\u2069c\\u200Ed\\u200Fe\\u061Cf"},
      {"\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
      // Neighbours of the controls, and other text, stay as they are.
      {"会议纪要\u2010\u2065\u206A.pdf", "会议纪要\u2010\u2065\u206A.pdf"},
      {"plain.txt", "plain.txt"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(escape_bidi_controls(name), shown) << name;
}

class ReceivedFilesTab : public WindowTest {
 protected:
  // Collects the stack's visible fileRow children, sorted by y so that index 0 is the top row;
  // hidden rows and other children are skipped.
  std::vector<QWidget*> rows() {
    std::vector<QWidget*> found;
    QWidget* stack = find("fileListStack");
    for (QObject* child : stack->children()) {
      auto* row = qobject_cast<QWidget*>(child);
      if (row && row->objectName() == "fileRow" && row->isVisibleTo(stack)) found.push_back(row);
    }
    std::sort(found.begin(), found.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return found;
  }
  // Recreates the receive folder with count files, file i holding 1000*i bytes with time BASE_S+i,
  // so file-(count-1) is the newest; file-2.bin is 2000 bytes, shown as 2 KB.
  void fill(int count) {
    fs::remove_all(receive_dir());
    fs::create_directories(receive_dir());
    for (int i = 0; i < count; ++i) {
      make_file(receive_dir() / ("file-" + std::to_string(i) + ".bin"), 1000 * i, BASE_S + i);
    }
  }
  // Reads the full, unelided text, so the checks do not depend on how much room the label has.
  QString text_of(QWidget* row, const char* name) {
    return dynamic_cast<ElidedLabel*>(row->findChild<QLabel*>(name))->fullText();
  }
};

TEST_F(ReceivedFilesTab, RowsAndListHeightFollowTheFolder) {
  orvi::test::ScopedEnv zone("TZ", "UTC0");
  launch();
  // The first listing comes from building the tab, with no folder yet.
  ASSERT_TRUE(qt_until([&] { return files().listingsShown() >= 1; }));
  EXPECT_TRUE(fs::is_directory(receive_dir()));
  struct Case {
    int files;
    std::size_t rows;
    int height;
    bool empty_label;
  } cases[] = {{60, 50, 2912, false}, {3, 3, 186, false}, {1, 1, 138, false}, {0, 0, 138, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    fill(c.files);
    // Waits for the new listing; processing events afterwards lets the layout settle before
    // geometries are read.
    refresh_and_wait();
    QCoreApplication::processEvents();
    const auto shown = rows();
    ASSERT_EQ(shown.size(), c.rows);
    EXPECT_EQ(find("fileListStack")->geometry(), QRect(0, 0, 392, c.height));
    EXPECT_EQ(!find("fileEmptyLabel")->isHidden(), c.empty_label);
    // With no rows there is no first or last row to check.
    if (c.rows == 0) continue;
    // The newest first, down to the 50th newest.
    EXPECT_EQ(text_of(shown.front(), "fileName"),
              QString::fromStdString("file-" + std::to_string(c.files - 1) + ".bin"));
    // The bottom row is the 50th newest; with 60 files that is file-10.bin.
    EXPECT_EQ(text_of(shown.back(), "fileName"),
              QString::fromStdString("file-" + std::to_string(c.files - c.rows) + ".bin"));
  }

  fill(3);
  refresh_and_wait();
  QCoreApplication::processEvents();
  QWidget* row = rows().front();
  EXPECT_EQ(row->height(), 52);
  EXPECT_EQ(row->geometry().topLeft(), QPoint(6, 6));
  // The row pitch is 58: 52 pixels of row plus a 6-pixel gap.
  EXPECT_EQ(rows()[1]->y(), 6 + 58);
  const std::tuple<const char*, QRect, const char*> parts[] = {
      {"fileName", {10, 7, 220, 18}, "file-2.bin"},
      {"fileDetail", {10, 28, 220, 16}, "2 KB  2023-11-15 01:00"},
      {"openFileButton", {236, 12, 54, 28}, "打开"},
      {"locateFileButton", {300, 12, 54, 28}, "定位"},
  };
  for (const auto& [name, geometry, text] : parts) {
    SCOPED_TRACE(name);
    QWidget* part = row->findChild<QWidget*>(name);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->geometry(), geometry);
    if (auto* label = dynamic_cast<ElidedLabel*>(part)) {
      EXPECT_EQ(label->fullText(), QString::fromUtf8(text));
    } else {
      EXPECT_EQ(qobject_cast<QPushButton*>(part)->text(), QString::fromUtf8(text));
    }
  }
  // The button keeps the file's path, which the open and locate handlers read.
  EXPECT_EQ(dynamic_cast<FileActionButton*>(row->findChild<QWidget*>("openFileButton"))->fileURL,
            receive_dir() / "file-2.bin");
}

TEST_F(ReceivedFilesTab, NamesShowWholeEscapedAndMiddleTruncated) {
  fs::create_directories(receive_dir());
  const std::string long_name = "开始" + std::string(240, 'a') + "结束";  // 252 bytes
  make_file(receive_dir() / long_name, 1, BASE_S + 2);
  make_file(receive_dir() / "report\u202Efdp.exe", 1, BASE_S + 1);
  make_file(receive_dir() / "<b>bold.txt", 1, BASE_S);
  launch();
  ASSERT_TRUE(qt_until([&] { return rows().size() == 3; }));
  auto* name = dynamic_cast<ElidedLabel*>(rows()[0]->findChild<QLabel*>("fileName"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->fullText(), QString::fromStdString(long_name));
  // Middle elision keeps both ends of the name and puts an ellipsis, U+2026, between them.
  EXPECT_TRUE(name->text().startsWith(QString::fromUtf8("开始")));
  EXPECT_TRUE(name->text().endsWith(QString::fromUtf8("结束")));
  EXPECT_TRUE(name->text().contains(QChar(0x2026)));
  EXPECT_EQ(text_of(rows()[1], "fileName"), "report\\u202Efdp.exe");
  // Plain text format shows the angle brackets literally rather than as markup.
  EXPECT_EQ(rows()[2]->findChild<QLabel*>("fileName")->textFormat(), Qt::PlainText);
  auto* path = dynamic_cast<ElidedLabel*>(find<QLabel>("filePathLabel"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->fullText(), QString::fromStdString(receive_dir().string()));
}

TEST_F(ReceivedFilesTab, RefreshesOnTheTimerTheButtonAndAReceivedFileAndKeepsUnchangedRows) {
  fill(2);
  AppDelegate& host = launch();
  ASSERT_TRUE(qt_until([&] { return rows().size() == 2; }));
  // QPointer turns null when its widget is deleted, which is how the test tells whether a refresh
  // rebuilt the rows.
  const QPointer<QWidget> first_row = rows().front();

  // Every five seconds, whatever tab shows.
  std::size_t seen = files().listingsShown();
  make_file(receive_dir() / "by-timer", 1, BASE_S + 10);
  // At 4900 ms on the fake scheduler nothing may refresh; the further 100 ms reach the five-second
  // period.
  scheduler_.advance(4900ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(files().listingsShown(), seen);
  scheduler_.advance(100ms);
  ASSERT_TRUE(qt_until([&] { return rows().size() == 3; }));
  // A changed listing replaces the rows, so the old first row is deleted.
  EXPECT_TRUE(qt_until([&] { return first_row.isNull(); }));

  // Nothing changed: the rows stay the very same widgets, so a click under way still lands.
  const QPointer<QWidget> kept = rows().front();
  seen = files().listingsShown();
  find<QPushButton>("refreshButton")->click();
  // The status message is set at the click, while the listing itself arrives later.
  EXPECT_EQ(host.statusLabel.text(), "文件列表已刷新");
  ASSERT_TRUE(qt_until([&] { return files().listingsShown() > seen; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(rows().front(), kept.data());

  // The agent's notice of a received file.
  host.startAgent();
  ASSERT_TRUE(qt_until([&] { return host.agentRunning() && host.hasInputPipe(); }));
  make_file(receive_dir() / "pushed.pdf", 1, BASE_S + 20);
  // The scheduler is not advanced here, so the fourth row can only come from the host reacting to
  // the file-received marker with its JSON body.
  host.writeAgentInput("say:" + std::string(bridge::FILE_RECEIVED_MARKER) +
                       R"({"name":"pushed.pdf"})" + "\n");
  ASSERT_TRUE(qt_until([&] { return rows().size() == 4; }));
  EXPECT_EQ(text_of(rows().front(), "fileName"), "pushed.pdf");
}

TEST_F(ReceivedFilesTab, OpenAndRevealGoToTheWorkspaceOnlyForAFileThatIsStillPlain) {
  fill(3);
  make_file(tmp_ / "elsewhere.txt", 1, BASE_S);
  launch();
  ASSERT_TRUE(qt_until([&] { return rows().size() == 3; }));
  auto button = [&](int row, const char* name) {
    return rows()[row]->findChild<QPushButton*>(name);
  };
  // Rows are newest first: row 0 is file-2.bin and row 1 is file-1.bin.
  button(0, "openFileButton")->click();
  button(1, "locateFileButton")->click();
  // The folder is removed before the click to show that opening the folder creates it again before
  // handing it to the workspace.
  fs::remove_all(receive_dir());
  find<QPushButton>("openFolderButton")->click();
  EXPECT_TRUE(fs::is_directory(receive_dir()));
  const std::string dir = receive_dir().string();
  EXPECT_EQ(*workspace_log_,
            (std::vector<std::string>{"open_file " + dir + "/file-2.bin",
                                      "reveal_file " + dir + "/file-1.bin", "open_folder " + dir}));

  // The rows still name files that are now gone, or links put in their place.
  workspace_log_->clear();
  // file-2.bin becomes a link and file-1.bin a directory, while file-0.bin no longer exists, so
  // none of the three rows names a plain file any more and no click may reach the workspace.
  fs::create_symlink(tmp_ / "elsewhere.txt", receive_dir() / "file-2.bin");
  fs::create_directories(receive_dir() / "file-1.bin");
  for (int row : {0, 1, 2}) {
    button(row, "openFileButton")->click();
    button(row, "locateFileButton")->click();
  }
  EXPECT_TRUE(workspace_log_->empty());

  // A button without a file does nothing.
  FileActionButton bare("打开");
  files().openReceivedFile(&bare);
  files().locateReceivedFile(&bare);
  files().openReceivedFile(nullptr);
  EXPECT_TRUE(workspace_log_->empty());
}

TEST_F(ReceivedFilesTab, AHugeFolderIsListedWithoutHoldingUpTheWindow) {
  fs::create_directories(receive_dir());
  constexpr int COUNT = 100'000;
  for (int i = 0; i < COUNT; ++i) {
    const fs::path path = receive_dir() / ("f" + std::to_string(i));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Each file gets a distinct time, BASE_S+i, so the order is fully determined.
    const timespec times[2] = {{BASE_S + i, 0}, {BASE_S + i, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
  // How long one listing takes here: the main thread must never stall for that long.
  QElapsedTimer direct;
  direct.start();
  // Times one listing on this thread, so the limit below scales with this machine's speed.
  const auto listing = list_received_files(receive_dir(), 50);
  const qint64 listing_ms = direct.elapsed();
  ASSERT_EQ(listing.total, std::size_t(COUNT));

  launch();
  ASSERT_TRUE(qt_until([&] { return files().listingsShown() >= 1; }));
  // Ticks of a 5 ms timer; the longest gap between two is the longest the loop was blocked.
  QElapsedTimer clock;
  qint64 last_tick = -1;
  qint64 longest_gap = 0;
  QTimer ticker;
  // Each tick records the gap since the previous tick; the first tick only sets the starting
  // point.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    if (last_tick >= 0) longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });
  clock.start();
  ticker.start(5);
  QCoreApplication::processEvents();
  for (int round = 0; round < 3; ++round) {
    const std::size_t seen = files().listingsShown();
    // Each round adds a file newer than all the others and asks for a refresh directly, then waits
    // for that listing to appear, so three full listings run while the ticker measures.
    make_file(receive_dir() / ("new-" + std::to_string(round)), 1, BASE_S + COUNT + round);
    delegate_->refreshReceivedFiles();
    ASSERT_TRUE(qt_until([&] { return files().listingsShown() > seen; }));
    QCoreApplication::processEvents();
  }
  ticker.stop();
  ASSERT_EQ(rows().size(), 50u);
  // new-2 carries the latest time, BASE_S+COUNT+2.
  EXPECT_EQ(text_of(rows().front(), "fileName"), "new-2");
  std::cout << "100000 files: one listing " << listing_ms << " ms, longest event-loop gap "
            << longest_gap << " ms\n";
  // Generous, about blocking rather than speed: a listing on the main thread would hold the
  // loop for the whole listing time (the gap then exceeds it), while on a worker the gaps stay
  // at a few tens of milliseconds, more only when the machine is busy.
  EXPECT_LT(longest_gap, std::max<qint64>(listing_ms * 3 / 4, 100));
}

}  // namespace
}  // namespace orvi::host::test
