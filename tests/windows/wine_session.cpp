#include "tests/windows/wine_session.h"

#include <unistd.h>

#include "tests/relay/cluster_fixture.h"

namespace orvi::test {
namespace {

namespace fs = std::filesystem;

// The first of `candidates` that is an executable file, or a name found on PATH.
std::string find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.find('/') == std::string::npos) {
      if (auto found = test::find_program(c)) return *found;
    } else if (::access(c.c_str(), X_OK) == 0) {
      return c;
    }
  }
  return {};
}

// The 64-bit loader itself: the `wine` script only finds it, and tells about the missing
// 32-bit half on every start.
std::string wine_program() {
  return find_program({"/usr/lib/wine/wine64", "wine64", "wine"});
}
std::string wineserver_program() {
  return find_program({"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", "wineserver"});
}

// A command of the session with every standard stream on /dev/null: wineserver and the
// services the first program of a prefix starts inherit its streams and keep them open.
void run_quietly(const std::string& program, const std::vector<std::string>& args,
                 const EnvChanges& env) {
  std::string command = "exec '" + program + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " </dev/null >/dev/null 2>&1";
  run_process("/bin/sh", {"-c", command}, env);
}

}  // namespace

WindowsPrograms find_windows_programs() {
  WindowsPrograms p;
  const fs::path build = ORVI_WINDOWS_BUILD_DIR;
  p.agent = build / "agent" / "orvi-agent-helper.exe";
  p.test_window = build / "tests" / "windows" / "orvi-test-window.exe";
  p.trust_tool = build / "tests" / "windows" / "orvi-test-trust.exe";
  p.prefix_template = ORVI_WINE_PREFIX_TEMPLATE;
  if (wine_program().empty() || wineserver_program().empty()) {
    p.missing = "wine64 is not installed (scripts/install-deps installs it)";
  } else if (!fs::exists(p.agent) || !fs::exists(p.test_window) || !fs::exists(p.trust_tool)) {
    p.missing = "the Windows agent is not built in " + build.string() +
                " (scripts/build-windows builds it)";
  } else if (!fs::exists(p.prefix_template / "system.reg")) {
    p.missing = "the wine prefix template " + p.prefix_template.string() + " was not made";
  }
  return p;
}

WineSession::WineSession(const fs::path& home, const fs::path& prefix_template,
                         const std::string& geometry)
    : x_(geometry), home_(home), prefix_(home / "wine-prefix") {
  // Hard links for the megabytes of system files nothing writes; copies of the registry and
  // of the user's profile, which are written.
  run_process("/bin/cp", {"-al", prefix_template.string(), prefix_.string()});
  for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) {
    fs::remove(prefix_ / reg);  // a link to the template's
    fs::copy_file(prefix_template / reg, prefix_ / reg);
  }
  fs::remove_all(prefix_ / "drive_c" / "users");
  fs::copy(prefix_template / "drive_c" / "users", prefix_ / "drive_c" / "users",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Wine links the profile's Desktop, Documents, Downloads... to the Unix home folder: a file the
  // agent saves must stay in the test's folder.
  for (const auto& entry : fs::directory_iterator(profile())) {
    if (entry.is_symlink()) {
      fs::remove(entry.path());
      fs::create_directory(entry.path());
    }
  }
  // The prefix's server and desktop, started with no stream of ours. The server stays a minute
  // after its last program, not for ever, should the test die before stopping it.
  run_quietly(wineserver_program(), {"-p60"}, environment());
  run_quietly(wine_program(), {"wineboot"}, environment());
}

WineSession::~WineSession() {
  run_quietly(wineserver_program(), {"-k"}, environment());
}

fs::path WineSession::profile() const {
  for (const auto& entry : fs::directory_iterator(prefix_ / "drive_c" / "users")) {
    if (entry.is_directory() && entry.path().filename() != "Public") return entry.path();
  }
  return prefix_ / "drive_c" / "users" / "root";
}

EnvChanges WineSession::environment(const EnvChanges& extra) const {
  EnvChanges env{{"WINEPREFIX", prefix_.string()},
                 {"HOME", home_.string()},
                 {"WINEDEBUG", "-all"},
                 {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                 {"DISPLAY", x_.display()},
                 // A test's trust comes from wine's store, never from OpenSSL's variables.
                 {"SSL_CERT_FILE", std::nullopt},
                 {"SSL_CERT_DIR", std::nullopt}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

std::string WineSession::windows_path(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).string();
  for (auto& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

ProcessResult WineSession::run(const fs::path& exe, const std::vector<std::string>& args,
                               const EnvChanges& extra) const {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_process(wine_program(), all, environment(extra));
}

std::unique_ptr<ChildProcess> WineSession::start(const fs::path& exe,
                                                 const std::vector<std::string>& args,
                                                 const EnvChanges& extra) const {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(wine_program(), all, environment(extra));
}

}  // namespace orvi::test
