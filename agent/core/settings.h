#pragma once
// What an engine is started with besides its identity: its timings, where received files go,
// its clock, and what the environment said at start. The environment is read here once, by
// from_environment(), when the engine is made; the engine itself reads no variable except the
// host-bridge switches, which are read at every use (core/permissions.h).

#include <filesystem>
#include <functional>
#include <string>

#include "agent/stream/backpressure.h"

namespace orvi {

// Timing of the engine. Tests shorten these; the code never sleeps in their place.
struct AgentTimings {
  double reconnect_min_s = 1.5;
  double reconnect_max_s = 30.0;
  double heartbeat_interval_s = 15.0;
  double ping_interval_s = 20.0;
  double ping_timeout_s = 10.0;
  double frame_interval_s = 0.1;
  double drag_frame_interval_s = 0.05;
  double drag_fast_mode_s = 0.8;
  // How long an application gets to repaint after an input before the early frame a
  // controller asked for is taken.
  double early_frame_settle_s = 0.015;
  double backpressure_pause_s = FRAME_BACKPRESSURE_PAUSE;
  double backpressure_grace_s = FRAME_BACKPRESSURE_GRACE;
  double capture_error_spacing_s = 5.0;
  // How often the bridge-mode capture worker looks at its conditions, and the least time
  // between two failure lines about the host app's frames.
  double bridge_poll_s = 0.2;
  double bridge_failure_spacing_s = 5.0;
  // Connect and read time-out of file downloads.
  double download_timeout_s = 60.0;
};

struct AgentSettings {
  AgentTimings timings;
  // Where received files go; Downloads/ORVI-Farsee in the home folder when empty.
  std::filesystem::path receive_dir;
  // Seconds on the clock that frame accounting and fast frame mode use; the wall clock
  // when empty.
  std::function<double()> clock;
  // The host app's Screen Recording and Accessibility trust as it started us
  // (ORVI_MAC_SCREEN_TRUSTED, ORVI_MAC_INPUT_TRUSTED equal to "1").
  bool host_screen_trusted = false;
  bool host_input_trusted = false;
  // Where the host app's lines arrive under the capture bridge: standard input.
  int bridge_input_fd = 0;
  // The trust store OpenSSL takes for the WebSocket client (SSL_CERT_FILE, SSL_CERT_DIR),
  // passed on to file downloads so that the whole agent trusts the same roots.
  std::string ca_file;
  std::string ca_dir;
  // Where the engine's JSON messages go instead of a relay connection (true: taken), for
  // driving an engine with no network; empty in the real agent. Frames still need a connection.
  std::function<bool(std::string payload, bool binary)> outbox;

  // `timings` with everything else read from the environment.
  static AgentSettings from_environment(AgentTimings timings = {});
};

}  // namespace orvi
