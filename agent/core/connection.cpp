// Connect-and-reconnect loop, client callbacks and the send primitives.

#include <algorithm>
#include <chrono>

#include "agent/bridge/bridge_input.h"
#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/core/ws_client.h"

namespace orvi {

void DesktopAgent::run() {
  double delay_s = timings_.reconnect_min_s;
  while (running) {
    try {
      connect_once();
      delay_s = timings_.reconnect_min_s;
    } catch (const std::exception& e) {
      connected = false;
      log_line(std::string("connection ended: ") + e.what());
    }
    if (!running) break;
    pause_for(delay_s);
    delay_s = std::min(delay_s * 2, timings_.reconnect_max_s);
  }
}

void DesktopAgent::pause_for(double seconds) {
  std::unique_lock lock(state_lock_);
  state_changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this] { return !running; });
}

void DesktopAgent::connect_once() {
  const std::string url = ws_url(config.server);
  log_line("connecting " + url);
  WsCallbacks callbacks{
      .on_open = [this] { on_open(); },
      .on_message = [this](std::string_view data, bool binary) { on_message(data, binary); },
      .on_error = [this](const std::string& error) { on_error(error); },
      .on_close = [this](std::optional<int> code,
                         const std::string& reason) { on_close(code, reason); },
      .on_send_failed = [this](bool binary,
                               const std::string& error) { on_send_failed(binary, error); },
  };
  WsOptions options{.ping_interval_s = timings_.ping_interval_s,
                    .ping_timeout_s = timings_.ping_timeout_s};
  auto ws = std::make_shared<WsClient>(url, std::move(callbacks), options);
  {
    std::lock_guard lock(state_lock_);
    ws_ = ws;
  }
  // A stop() that came after the loop's check but before ws_ was set must still win.
  if (!running) ws->close();
  try {
    ws->run();
  } catch (...) {
    connection_gone();
    stop_heartbeat();
    throw;
  }
  connection_gone();
  stop_heartbeat();
}

std::shared_ptr<WsClient> DesktopAgent::current_ws() const {
  std::lock_guard lock(state_lock_);
  return ws_;
}

void DesktopAgent::connection_gone() {
  connected = false;
  {
    std::lock_guard lock(state_lock_);
    open_ws_.reset();
  }
  state_changed_.notify_all();
}

void DesktopAgent::on_open() {
  capture_requested = false;
  capture_enabled = screen_permission_available();
  control_enabled = input_permission_available();
  log_line("connected");
  log_line(std::string("screen capture permission: ") +
           (capture_enabled ? "available" : "not granted"));
  // The relay drops a device whose first message is anything else, and an input result or a
  // file status finishing across the reconnect would get in first once `connected` is set.
  // So hello-device is queued on this handle while every other sender is still kept out.
  auto ws = current_ws();
  if (ws) ws->send(wire_json(base_status("hello-device")), false);
  connected = true;
  start_heartbeat(ws);
}

void DesktopAgent::on_error(const std::string& error) {
  connected = false;
  log_line("websocket error: " + error);
}

void DesktopAgent::on_close(std::optional<int> code, const std::string& reason) {
  connection_gone();
  // A WebRTC session never outlives the relay connection that set it up.
  close_all_rtc_sessions();
  log_line("closed " + (code ? std::to_string(*code) : std::string()) + " " + reason);
}

void DesktopAgent::on_send_failed(bool binary, const std::string& error) {
  connected = false;
  log_line((binary ? "binary send failed: " : "send failed: ") + error);
}

void DesktopAgent::close() {
  connected = false;
  capture_requested = false;
  {
    std::lock_guard lock(sessions_lock_);
    control_sessions_.clear();
  }
  reset_frame_backpressure();
  stop_macos_capture_bridge();
  close_all_rtc_sessions();
  end_gestures();
  release_drag();
  if (auto ws = current_ws()) ws->close();
}

void DesktopAgent::stop() {
  running = false;
  {
    // Taking the lock orders the flag before any waiter's predicate check.
    std::lock_guard lock(state_lock_);
  }
  state_changed_.notify_all();
  // A reader waiting for the host app's next line ends now.
  if (bridge_input_) bridge_input_->interrupt();
  close();
}

std::string DesktopAgent::wire_json(const ordered_json& message) {
  return message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool DesktopAgent::send_json(const ordered_json& message) {
  return send_message(wire_json(message), false);
}

bool DesktopAgent::send_text(std::string text) {
  return send_message(std::move(text), false);
}

bool DesktopAgent::send_binary(std::string bytes) {
  return send_message(std::move(bytes), true);
}

bool DesktopAgent::send_message(std::string payload, bool binary) {
  if (settings_.outbox) return settings_.outbox(std::move(payload), binary);
  auto ws = current_ws();
  if (!ws || !connected) return false;
  return ws->send(std::move(payload), binary);
}

}  // namespace orvi
