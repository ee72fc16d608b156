#include "agent/core/entry.h"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/core/app_info.h"
#include "agent/core/config.h"
#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/core/permissions.h"
#include "agent/platform/dpi.h"
#include "agent/platform/environment.h"
#include "agent/platform/platform.h"
#include "agent/platform/standard_stream.h"
#include "agent/platform/thread_name.h"
#include "agent/platform/utf8.h"

namespace orvi {
namespace {

// After Ctrl-C or a termination request the engine (or the window) gets this long to close
// its connection cleanly; then the process ends whatever the network is doing. The host app
// starts the next agent shortly after it has stopped this one.
constexpr auto INTERRUPT_GRACE = std::chrono::milliseconds(600);

// Ends the program on Ctrl-C or a termination request (SIGINT, SIGTERM). The first one calls
// the handler on a thread of its own, so that a second one is still heard, and ends the
// process once INTERRUPT_GRACE has passed; the second ends it at once, with 128 plus the
// signal number as shells report an interrupted program. Made before the engine or window
// and destroyed after it, so that a wind-down that hangs is still cut off.
class InterruptWatcher {
 public:
  InterruptWatcher() : signals_(ioc_, SIGINT, SIGTERM), deadline_(ioc_) {
    wait_for_signal();
    thread_ = std::thread([this] {
      set_thread_name("agent::signals");
      ioc_.run();
    });
  }
  ~InterruptWatcher() {
    std::thread handler_thread;
    {
      std::lock_guard lock(handler_lock_);
      closing_ = true;
      handler_thread = std::move(handler_thread_);
    }
    // The handler first, while the deadline still runs.
    if (handler_thread.joinable()) handler_thread.join();
    ioc_.stop();
    thread_.join();
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Unregisters the handler when it goes, after a call in progress has returned, so that
  // what the handler uses may go right after it.
  class Handling {
   public:
    explicit Handling(InterruptWatcher& watcher) : watcher_(watcher) {}
    ~Handling() {
      std::lock_guard lock(watcher_.handler_lock_);
      watcher_.handler_ = nullptr;
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    InterruptWatcher& watcher_;
  };

  // From now on an interrupt calls `handler`; at once when one came already.
  [[nodiscard]] Handling on_interrupt(std::function<void()> handler) {
    bool call_now = false;
    {
      std::lock_guard lock(handler_lock_);
      handler_ = std::move(handler);
      call_now = interrupted_;
    }
    if (call_now) call_handler();
    return Handling(*this);
  }

 private:
  void wait_for_signal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
      if (ec) return;
      if (interrupted_) std::_Exit(128 + signal_number);
      deadline_.expires_after(INTERRUPT_GRACE);
      deadline_.async_wait([](const boost::system::error_code& ec) {
        if (ec) return;
        error_line("[agent] stopping took too long; exiting now");
        std::_Exit(0);
      });
      {
        std::lock_guard lock(handler_lock_);
        interrupted_ = true;
        if (!closing_) {
          handler_thread_ = std::thread([this] {
            set_thread_name("agent::stopping");
            call_handler();
          });
        }
      }
      wait_for_signal();
    });
  }

  void call_handler() {
    std::lock_guard lock(handler_lock_);
    if (handler_) handler_();
  }

  boost::asio::io_context ioc_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer deadline_;
  std::thread thread_;
  std::thread handler_thread_;
  std::mutex handler_lock_;
  std::function<void()> handler_;
  // Guarded by handler_lock_; interrupted_ is written on the watcher's thread only.
  bool interrupted_ = false;
  bool closing_ = false;
};

int check_screen_permission(const Platform& platform) {
  const auto granted =
      platform.asks_screen_permission() ? platform.preflight_screen_capture() : std::nullopt;
  if (!granted) {
    write_line("Screen capture permission check is not available.");
    return 1;
  }
  write_line(*granted ? "Screen capture permission is available."
                      : "Screen capture permission is not granted.");
  return *granted ? 0 : 1;
}

int request_screen_permission(const Platform& platform) {
  if (platform.asks_screen_permission()) {
    if (const auto granted = platform.request_screen_capture()) {
      write_line(*granted ? "Screen capture permission is available."
                          : "Screen capture permission request was opened.");
      return *granted ? 0 : 1;
    }
  }
  try {
    auto screen = platform.open_screen();
    screen->grab(primary_area(screen->list_areas()));
  } catch (const std::exception& e) {
    write_line(std::string("Screen capture permission check failed: ") + e.what());
    return 1;
  }
  write_line("Screen capture permission is available.");
  return 0;
}

int check_accessibility_permission(const Platform& platform) {
  const bool granted = accessibility_permission_available(platform);
  write_line(granted ? "Accessibility permission is available."
                     : "Accessibility permission is not granted.");
  return granted ? 0 : 1;
}

int request_accessibility(const Platform& platform) {
  const bool granted = request_accessibility_permission(platform);
  write_line(granted ? "Accessibility permission is available."
                     : "Accessibility permission request was opened.");
  return granted ? 0 : 1;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& args) {
  AgentOptions o;
  CLI::App app(APP_NAME, "orvi-agent-helper");
  app.add_option("--server", o.server, "Server URL, default production HTTPS endpoint");
  app.add_option("--config", o.config, "Custom config file path");
  app.add_flag("--show-id", o.show_id, "Print saved device id/code and exit");
  app.add_flag("--nogui", o.nogui, "Run without the desktop status window");
  app.add_flag("--request-screen-permission", o.request_screen_permission,
               "Trigger one macOS screen capture permission check and exit");
  app.add_flag("--check-screen-permission", o.check_screen_permission,
               "Check macOS screen capture permission without prompting");
  app.add_flag("--request-accessibility-permission", o.request_accessibility_permission,
               "Trigger one macOS accessibility permission request and exit");
  app.add_flag("--check-accessibility-permission", o.check_accessibility_permission,
               "Check macOS accessibility permission without prompting");
  // CLI11 wants the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_standard_stream(StandardStream::output, app.help());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    write_standard_stream(StandardStream::error, app.help());
    error_line(std::string("error: ") + e.what());
    return {std::nullopt, 2};
  }
  return {o, 0};
}

int agent_main(const std::vector<std::string>& args, const Platform& platform,
               StatusWindow* window) {
  keep_standard_streams_open();
  DEFAULT_SERVER();
  declare_dpi_awareness();
  ParseResult parsed = parse_args(args);
  if (!parsed.options) return parsed.status;
  const AgentOptions& options = *parsed.options;

  AgentConfig config;
  try {
    config = AgentConfig::load(
        options.config.empty() ? std::nullopt : std::optional<std::string>(options.config),
        platform);
    if (!options.server.empty()) {
      config.server = normalize_server_url(options.server);
      config.save();
    }
  } catch (const std::exception& e) {
    error_line(std::string("Cannot write the configuration: ") + e.what());
    return 1;
  }

  std::error_code ec;
  const auto config_path = std::filesystem::absolute(config.path, ec);
  write_line(std::string(APP_NAME) + " " + AGENT_VERSION);
  write_line("设备 ID: " + config.device_id);
  write_line("验证码: " + config.verification_code);
  write_line("服务器: " + config.server);
  write_line("配置文件: " + path_utf8(ec ? config.path : config_path));

  if (options.show_id) return 0;
  if (options.check_screen_permission) return check_screen_permission(platform);
  if (options.request_screen_permission) return request_screen_permission(platform);
  if (options.check_accessibility_permission) return check_accessibility_permission(platform);
  if (options.request_accessibility_permission) return request_accessibility(platform);

  InterruptWatcher watcher;
  if (!options.nogui && window && window->available()) {
    // The window owns its engines; an interrupt closes it without the question.
    const auto handling = watcher.on_interrupt([window] { window->interrupt(); });
    return window->run(config, platform);
  }
  if (!options.nogui) {
    write_line(
        "Desktop status window is not available in this runtime; running in background mode.");
  }
  DesktopAgent agent(config, platform);
  const auto handling = watcher.on_interrupt([&agent] { agent.stop(); });
  agent.run();
  return 0;
}

int agent_main(int argc, char** argv, StatusWindow* window) {
  const auto platform = make_native_platform();
  return agent_main(program_arguments(argc, argv), *platform, window);
}

}  // namespace orvi
