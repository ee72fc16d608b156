// orvi-host: the host app. Options of the Linux stand-in besides "--auto-start":
//   --agent=PATH                      the agent program (also ORVI_HOST_AGENT); default beside
//                                     orvi-host (in the bundle on macOS)
//   --screen-permission=granted|denied, --input-permission=granted|denied
//   ORVI_HOST_REPORT_FILES=1          each new listing of the files tab also goes to standard
//                                     error as a "host files: " line (for tests of the program)
// SIGTERM and SIGINT quit as the app's own quit does; closing the window does not. A second
// launch for the same user and home shows the running host's window and ends.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QShortcut>
#include <QSocketNotifier>

#include "host/shell/app_delegate.h"
#include "host/window/host_window.h"
#include "host/window/reopen.h"

namespace {

int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  (void)!::write(quit_pipe[1], "q", 1);
}

std::string home_folder() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* entry = ::getpwuid(::getuid())) {
    home = entry->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);

  orvi::host::HostSettings settings;
  settings.bundle_identifier = ORVI_HOST_BUNDLE_ID;
  settings.agent_path = orvi::host::bundled_agent_path(
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()));
  if (const char* env = std::getenv("ORVI_HOST_AGENT"); env && *env) settings.agent_path = env;
  for (std::string_view arg : arguments) {
    if (arg.starts_with("--agent=")) settings.agent_path = std::string(arg.substr(8));
  }
  settings.home = home_folder();
  settings.uid = ::getuid();
  settings.tools = orvi::host::system_tool_paths();
  settings.arguments = arguments;
  settings.capture_service = orvi::host::make_capture_service();
  if (const char* env = std::getenv("ORVI_HOST_REPORT_FILES");
      env && std::string_view(env) == "1") {
    settings.report_file_listings = true;
  }

  // A second launch shows the running host's window instead of starting another host.
  const std::string reopen_name =
      orvi::host::reopen_channel_name(settings.bundle_identifier, settings.uid, settings.home);
  if (orvi::host::ask_running_host_to_reopen(reopen_name)) return 0;

  static auto* scheduler = orvi::host::make_qt_scheduler().release();
  static auto* permissions = orvi::host::make_host_permissions(arguments).release();
  // Never released, not even at exit: threads and timers hold it weakly, and its window must
  // not be destroyed after the application object.
  static auto& delegate =
      *new std::shared_ptr<orvi::host::AppDelegate>(orvi::host::AppDelegate::create(
          settings, *scheduler, *permissions, orvi::host::make_system_input_worker(),
          [](orvi::host::AppDelegate& d) { return orvi::host::make_host_window(d); }));

  const auto reopen_server = orvi::host::listen_for_reopen(reopen_name, [] {
    if (delegate->window) delegate->window->activate();
  });

  if (::pipe(quit_pipe) == 0) {
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  QSocketNotifier quit_notifier(quit_pipe[0], QSocketNotifier::Read);
  QObject::connect(&quit_notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  QObject::connect(&app, &QCoreApplication::aboutToQuit,
                   [] { delegate->applicationWillTerminate(); });

  QMetaObject::invokeMethod(
      &app, [] { delegate->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  app.exec();
  delegate->applicationWillTerminate();
  return 0;
}
