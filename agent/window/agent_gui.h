#pragma once
// AgentGui: the agent's small status window. It shows the identity with copy buttons and the
// connection state, and it owns the engine: creates it, runs it on a background thread,
// restarts it on request and stops it when the user confirms leaving.
//
// Threads:
// | thread             | runs                                                          |
// |--------------------|---------------------------------------------------------------|
// | GUI (main) thread  | the window, the one-second state refresh, stop and restart    |
// | agent::connection  | one per engine: DesktopAgent::run until that engine stops     |
//
// The window reads only the engine's atomic flags (running, connected) and calls stop; the
// engine never calls into the window. A stopped engine is joined once its run() has
// returned, so neither a restart nor a refresh waits for a slow connection to wind down.

#include <QString>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "agent/core/config.h"
#include "agent/core/desktop_agent.h"

class QCloseEvent;
class QLabel;

namespace orvi {

class Platform;

class AgentGui : public QWidget {
  Q_OBJECT

 public:
  // Builds the window, starts the engine and sets the state text at once, before the window
  // is first shown. `platform` must outlive the window.
  AgentGui(AgentConfig config, const Platform& platform,
           AgentSettings settings = AgentSettings::from_environment(), QWidget* parent = nullptr);
  // Stops every engine and waits for their threads.
  ~AgentGui() override;

  // Runs the event loop until the window has been closed; the exit status.
  int run();

  // Puts `text` on the clipboard and lets the toolkit take it over at once.
  void copy(const QString& text);
  // A new engine on a thread of its own, unless the current one is still running.
  void start_agent();
  // Stops the current engine, waits 0.2 seconds and starts a new one.
  void restart_agent();
  // Stops the current engine, if any, without waiting for it.
  void stop_agent();
  // Sets the state text from the current engine's flags.
  void refresh_status();
  // Asks whether to go offline; true (and the engine stopped) when the user agrees.
  bool on_close();

  QString state_text() const { return state_; }
  // Whether the current engine's connection loop has returned (true when there is none).
  bool engine_finished() const { return !engine_ || engine_->finished; }

 Q_SIGNALS:
  void state_changed(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Engine {
    std::unique_ptr<DesktopAgent> agent;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void build_layout();
  // Joins the stopped engines whose run() has returned; with `wait`, all of them.
  void reap_stopped_engines(bool wait);

  const AgentConfig config_;
  const Platform& platform_;
  const AgentSettings settings_;
  const QString server_text_;
  const QString device_id_text_;
  const QString code_text_;

  std::unique_ptr<Engine> engine_;
  std::vector<std::unique_ptr<Engine>> stopped_;

  QString state_;
  QLabel* state_label_ = nullptr;
  QTimer refresh_timer_;
};

}  // namespace orvi
