// Names and sources of pushed files: the suggested name made harmless, made unique in a real
// folder, reserved across parallel transfers; the download URL rule.

#include "agent/files/file_names.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string suggested;
  std::string linux_name;
  std::string windows_name;
};

TEST(SafeFileName, KeepsOneHarmlessComponent) {
  const std::vector<NameCase> cases = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"", "file.bin", "file.bin"},
      {"../../x.sh", "x.sh", "x.sh"},
      {"C:\\Users\\u\\doc.txt", "doc.txt", "doc.txt"},
      {"/etc/passwd", "passwd", "passwd"},
      {"dir/sub/", "sub", "sub"},
      {"a\\b/", "b", "b"},
      {"/", "file.bin", "file.bin"},
      {"a<b>.txt", "a_b_.txt", "a_b_.txt"},
      // A run of unsafe characters becomes one "_", whatever they are.
      {"a<>:\"|?*b", "a_b", "a_b"},
      {std::string("a\x01\x1f\tb", 5), "a_b", "a_b"},
      {" . . . ", "file.bin", "file.bin"},
      {"..", "file.bin", "file.bin"},
      {"  .hidden. ", "hidden", "hidden"},
      {"\t name.txt \n", "name.txt", "name.txt"},
      {"报告 2024.txt", "报告 2024.txt", "报告 2024.txt"},
      // Device names of Windows, also with an extension or a trailing space before it.
      {"CON", "CON", "_CON"},
      {"con.txt", "con.txt", "_con.txt"},
      {"Aux.tar.gz", "Aux.tar.gz", "_Aux.tar.gz"},
      {"nul .txt", "nul .txt", "_nul .txt"},
      {"COM1", "COM1", "_COM1"},
      {"lpt9.log", "lpt9.log", "_lpt9.log"},
      {"COM\xC2\xB9.txt", "COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
      {"dir/PRN", "PRN", "_PRN"},
      // Names that merely start like one are files.
      {"CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10", "COM10"},
      {"LPT", "LPT", "LPT"},
      {"my.con", "my.con", "my.con"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.suggested, DeviceNames::none), c.linux_name) << c.suggested;
    EXPECT_EQ(safe_file_name(c.suggested, DeviceNames::reserved), c.windows_name) << c.suggested;
  }
}

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

TEST(UniqueFilePath, NumbersTakenNamesBeforeTheLastExtension) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string second;
    std::string third;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report (1).pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"},
      {"README", "README (1)", "README (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unique_file_path(dir.path(), c.name, DeviceNames::none), dir / c.name);
    touch(dir / c.name);
    EXPECT_EQ(unique_file_path(dir.path(), c.name, DeviceNames::none), dir / c.second);
    touch(dir / c.second);
    EXPECT_EQ(unique_file_path(dir.path(), c.name, DeviceNames::none), dir / c.third);
  }
  // The suggestion is made safe first, and a dangling link counts as taken.
  fs::create_symlink(dir / "nowhere", dir / "x.sh");
  EXPECT_EQ(unique_file_path(dir.path(), "../../x.sh", DeviceNames::none), dir / "x (1).sh");
  EXPECT_EQ(unique_file_path(dir.path(), "nul", DeviceNames::reserved), dir / "_nul");

  // The download is written under the name plus ".download"; a file of that name is someone
  // else's and makes the name taken too.
  touch(dir / "photo.jpg.download");
  EXPECT_EQ(unique_file_path(dir.path(), "photo.jpg", DeviceNames::none), dir / "photo (1).jpg");
}

TEST(UniqueFilePath, FallsBackToATimePrefixWhenAllNumbersAreTaken) {
  test::TempDir dir;
  touch(dir / "a.txt");
  for (int n = 1; n <= 999; ++n) touch(dir / ("a (" + std::to_string(n) + ").txt"));
  const auto before = std::time(nullptr);
  const std::string chosen =
      unique_file_path(dir.path(), "a.txt", DeviceNames::none).filename().string();
  const auto after = std::time(nullptr);
  const auto dash = chosen.find('-');
  ASSERT_NE(dash, std::string::npos) << chosen;
  EXPECT_EQ(chosen.substr(dash), "-a.txt");
  const auto seconds = std::stoll(chosen.substr(0, dash));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(ReservedFilePath, RunningTransfersNeverShareATarget) {
  test::TempDir dir;
  {
    auto first = ReservedFilePath::choose(dir.path(), "a.txt", DeviceNames::none);
    auto second = ReservedFilePath::choose(dir.path(), "a.txt", DeviceNames::none);
    EXPECT_EQ(first.path(), dir / "a.txt");
    EXPECT_EQ(second.path(), dir / "a (1).txt");

    // Moving a reservation keeps it; only the end of its last holder frees the name.
    ReservedFilePath moved = std::move(first);
    EXPECT_EQ(ReservedFilePath::choose(dir.path(), "a.txt", DeviceNames::none).path(),
              dir / "a (2).txt");
  }
  EXPECT_EQ(ReservedFilePath::choose(dir.path(), "a.txt", DeviceNames::none).path(), dir / "a.txt");

  // A target and its temporary file are reserved together: a name that is another transfer's
  // temporary name, or whose temporary name is another's target, is taken.
  const struct {
    const char* running;
    const char* arriving;
    const char* chosen;
  } pairs[] = {
      {"a.txt", "a.txt.download", "a.txt (1).download"},
      {"b.txt.download", "b.txt", "b (1).txt"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.arriving);
    const auto running = ReservedFilePath::choose(dir.path(), p.running, DeviceNames::none);
    const auto arriving = ReservedFilePath::choose(dir.path(), p.arriving, DeviceNames::none);
    EXPECT_EQ(running.temporary_path(), dir / (std::string(p.running) + ".download"));
    EXPECT_EQ(arriving.path(), dir / p.chosen);
    EXPECT_EQ(arriving.temporary_path(), dir / (std::string(p.chosen) + ".download"));
  }

  // Many threads choosing the same name at once all get different paths.
  constexpr int kThreads = 16;
  std::vector<ReservedFilePath> held(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { held[i] = ReservedFilePath::choose(dir.path(), "same.bin", DeviceNames::none); });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct;
  for (const auto& r : held) distinct.insert(r.path());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}

TEST(IsAllowedFileUrl, HttpsAnywhereCleartextOnlyOnThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://relay.example.com/files/abc?token=1", true},
      {"HTTPS://Relay.Example.com/x", true},
      {"https://10.0.0.5:8443/x", true},
      {"https://[2001:db8::1]/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTP://127.0.0.1/x", true},
      {"http://localhost/x", true},
      {"http://LocalHost:9/x", true},
      {"http://[::1]:8080/x", true},
      {"http://127.0.0.1", true},
      // Cleartext elsewhere, even nearby.
      {"http://example.com/x", false},
      {"http://127.0.0.2/x", false},
      {"http://127.1/x", false},
      {"http://0.0.0.0/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://localhost.example.com/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"http://10.0.0.5/x", false},
      // User information must not disguise the host.
      {"http://127.0.0.1@example.com/x", false},
      {"http://example.com\\@127.0.0.1/x", false},
      {"http://localhost:80@example.com/", false},
      // Other schemes and broken URLs.
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"ws://127.0.0.1/x", false},
      {"wss://example.com/x", false},
      {"https:/example.com/x", false},
      {"https://", false},
      {"//example.com/x", false},
      {"example.com/x", false},
      {"", false},
      {" https://example.com/x", false},
      {"https://exa mple.com/x", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(is_allowed_file_url(url), allowed) << url;
  }
}

}  // namespace
}  // namespace orvi
