#pragma once
// Windows programs for one test under wine, on a private X server: a wine prefix of the test's
// own (linked from the template the test run made once), the environment that points wine at it
// and at the display, and Windows paths for the test's files. Everything the prefix started is
// stopped when the object goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace orvi::test {

// The cross-built programs, or why they cannot run here (empty when they can).
struct WindowsPrograms {
  std::filesystem::path agent;
  std::filesystem::path test_window;
  std::filesystem::path trust_tool;
  std::filesystem::path prefix_template;
  std::string missing;
};
WindowsPrograms find_windows_programs();

class WineSession {
 public:
  // `home` holds the prefix; `geometry` is the X screen's.
  WineSession(const std::filesystem::path& home, const std::filesystem::path& prefix_template,
              const std::string& geometry = "1280x800x24");
  ~WineSession();
  WineSession(const WineSession&) = delete;
  WineSession& operator=(const WineSession&) = delete;

  const std::string& display() const { return x_.display(); }
  const std::filesystem::path& prefix() const { return prefix_; }
  // The Windows user's profile folder as seen from here (C:\users\<name>).
  std::filesystem::path profile() const;
  // The environment for a Windows program of this session, with `extra` on top.
  EnvChanges environment(const EnvChanges& extra = {}) const;
  // "Z:\\tmp\\..." for a path on this machine.
  static std::string windows_path(const std::filesystem::path& path);

  // A Windows program run to its end.
  ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const EnvChanges& extra = {}) const;
  // A Windows program kept running, its output read line by line.
  std::unique_ptr<ChildProcess> start(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args,
                                      const EnvChanges& extra = {}) const;

 private:
  Xvfb x_;
  std::filesystem::path home_;
  std::filesystem::path prefix_;
};

}  // namespace orvi::test
