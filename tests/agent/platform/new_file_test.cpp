#include "agent/platform/new_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(NewFile, OwnerOnlyFromTheStartWhateverTheUmask) {
  test::TempDir dir;
  ScopedUmask open_umask(0);
  NewFile file = NewFile::create(dir / "secret", NewFile::Access::owner_only);
  struct stat info {};
  ASSERT_EQ(stat((dir / "secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "before anything is written";
  file.write("code", 4);
  file.sync();
  file.close();
  EXPECT_EQ(read_file(dir / "secret"), "code");

  NewFile::create(dir / "usual", NewFile::Access::usual).close();
  ASSERT_EQ(stat((dir / "usual").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST(NewFile, NeverOpensWhatIsAlreadyThere) {
  test::TempDir dir;
  std::ofstream(dir / "taken") << "someone's file";
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      NewFile::create(dir / name, NewFile::Access::usual);
      ADD_FAILURE() << "created over an existing entry";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
      EXPECT_NE(std::string(e.what()).find((dir / name).string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_file(dir / "taken"), "someone's file");
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "the link was not followed";
}

}  // namespace
}  // namespace orvi
