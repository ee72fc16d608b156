// The agent's side of the host bridge: the reader of the host app's lines (frames and
// permission changes), the bridge-mode capture worker that asks the host app to capture while
// frames are wanted, and the hand-over of input commands. The line formats are in
// common/bridge_lines.h, the reading of records in bridge/bridge_input.h.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "agent/bridge/bridge_input.h"
#include "agent/bridge/bridge_lines.h"
#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/outbound_messages.h"
#include "agent/core/output.h"
#include "agent/core/permissions.h"
#include "agent/platform/thread_name.h"
#include "agent/platform/utf8.h"
#include "agent/stream/binary_frame.h"
#include "common/json_nesting.h"

namespace orvi {
namespace {

// A header value as a whole number: 0 when missing or null, a number cut toward zero and held
// to the range of `int`; anything else fails the frame.
std::int64_t header_number(const nlohmann::json& header, const char* key,
                           double limit = std::numeric_limits<int>::max()) {
  const auto it = header.find(key);
  if (it == header.end() || it->is_null()) return 0;
  if (!it->is_number()) {
    throw std::runtime_error(
        std::string(key) + " is not a number: " +
        cut_text(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 100));
  }
  const double value = it->get<double>();
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -limit, limit)));
}

int header_int(const nlohmann::json& header, const char* key) {
  return static_cast<int>(header_number(header, key));
}

std::int64_t header_timestamp(const nlohmann::json& header) {
  const std::int64_t ms = header_number(header, "timestamp", 9.2e18);
  return ms != 0 ? ms : unix_time_ms();
}

// What a frame header says about its picture: its size, the host's input space (the picture's
// size when not given) and the capture time (now when not given).
struct HostFrame {
  int width = 0;
  int height = 0;
  int input_width = 0;
  int input_height = 0;
  std::int64_t timestamp_ms = 0;
};

HostFrame read_host_frame(const nlohmann::json& header) {
  HostFrame f;
  f.width = header_int(header, "width");
  f.height = header_int(header, "height");
  f.input_width = header_int(header, "inputWidth");
  f.input_height = header_int(header, "inputHeight");
  if (f.input_width <= 0) f.input_width = f.width;
  if (f.input_height <= 0) f.input_height = f.height;
  f.timestamp_ms = header_timestamp(header);
  return f;
}

// Missing, false, 0, null, "" and empty lists or objects are false.
bool truth_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// The frame message is built around the picture without escaping it, so the text must be
// Base64 and nothing else.
bool is_base64(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

// One line of valid UTF-8 text: the host app drops output that is not.
std::string loggable(std::string_view error) {
  std::string text = cut_text(encode_utf8(decode_utf8(error)), 400);
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

bool DesktopAgent::macos_capture_bridge_enabled() const {
  return platform_.offers_host_bridge() && capture_bridge_enabled();
}

void DesktopAgent::start_bridge_input() {
  if (!macos_capture_bridge_enabled()) return;
  bridge_input_ = std::make_unique<FdByteSource>(settings_.bridge_input_fd);
  bridge_input_thread = std::thread([this] { bridge_input_loop(); });
}

void DesktopAgent::bridge_input_loop() {
  set_thread_name("agent::bridge-in");
  BridgeInputReader reader(*bridge_input_, {}, &frame_buffers_);
  while (running) {
    auto record = reader.next();
    if (!record) return;
    using Kind = BridgeRecord::Kind;
    switch (record->kind) {
      case Kind::frame_bytes:
        try {
          // Frames on their way when the host was asked to stop still come; they are dropped.
          if (should_pause_for_frame_backpressure()) {
            frame_buffers_.give_back(std::move(record->payload));
            break;
          }
          send_bridge_binary_frame(record->header, std::move(record->payload));
        } catch (const std::exception& e) {
          bridge_frame_failed(true, e.what());
        }
        break;
      case Kind::frame:
        try {
          if (should_pause_for_frame_backpressure()) break;
          send_bridge_frame(record->header);
        } catch (const std::exception& e) {
          bridge_frame_failed(false, e.what());
        }
        break;
      case Kind::permission:
        handle_bridge_permission(record->payload);
        break;
      case Kind::frame_bytes_failed:
        bridge_frame_failed(true, record->payload);
        break;
      case Kind::frame_failed:
        bridge_frame_failed(false, record->payload);
        break;
    }
  }
}

void DesktopAgent::bridge_frame_failed(bool binary, std::string_view error) {
  capture_enabled = false;
  // A host app that keeps sending bad frames would otherwise fill the log at its frame rate.
  const auto at = std::chrono::steady_clock::now();
  if (last_bridge_failure_ && at - *last_bridge_failure_ < std::chrono::duration<double>(
                                                               timings_.bridge_failure_spacing_s)) {
    return;
  }
  last_bridge_failure_ = at;
  log_line((binary ? "bridge binary frame failed: " : "bridge frame failed: ") + loggable(error));
}

void DesktopAgent::send_bridge_binary_frame(const nlohmann::json& header, std::string image) {
  if (rtc_capture_active() || !has_control_sessions()) {
    frame_buffers_.give_back(std::move(image));
    return;
  }
  const HostFrame f = read_host_frame(header);
  if (image.empty() || f.width <= 0 || f.height <= 0) {
    frame_buffers_.give_back(std::move(image));
    return;
  }
  // The host captures the whole main display, so its input space starts at 0, 0.
  publish_geometry({{f.width, f.height, f.input_width, f.input_height}, {0, 0}});
  capture_enabled = true;
  BinaryFrameHeader frame;
  frame.width = f.width;
  frame.height = f.height;
  frame.input_width = f.input_width;
  frame.input_height = f.input_height;
  frame.timestamp_ms = f.timestamp_ms;
  send_binary_frame(frame, std::move(image));
}

void DesktopAgent::send_bridge_frame(const nlohmann::json& header) {
  if (rtc_capture_active() || !has_control_sessions()) return;
  const HostFrame f = read_host_frame(header);
  const auto image = header.find("image");
  if (image != header.end() && !image->is_null() && !image->is_string()) {
    throw std::runtime_error("image is not text");
  }
  // Not a conditional expression: with "" on the other side it would make a copy of the
  // picture, which the view would outlive.
  std::string_view base64;
  if (image != header.end() && image->is_string()) base64 = image->get_ref<const std::string&>();
  if (base64.empty() || f.width <= 0 || f.height <= 0) return;
  if (!is_base64(base64)) throw std::runtime_error("image is not Base64");
  publish_geometry({{f.width, f.height, f.input_width, f.input_height}, {0, 0}});
  capture_enabled = true;
  const std::int64_t frame_id = next_frame_id();
  send_frame_message(frame_message(frame_id, base64, f.width, f.height, f.timestamp_ms), false,
                     frame_id);
}

void DesktopAgent::handle_bridge_permission(const std::string& json_text) {
  nlohmann::json permissions;
  try {
    if (!json_nesting_within(json_text)) return;
    permissions = nlohmann::json::parse(json_text);
  } catch (const std::exception&) {
    return;
  }
  const bool screen = truth_of(permissions, "screen");
  const bool input = truth_of(permissions, "input");
  const bool screen_before = bridge_screen_trusted.exchange(screen);
  const bool input_before = bridge_input_trusted.exchange(input);
  if (screen == screen_before && input == input_before) return;
  send_status("status");  // refreshes capture_enabled and control_enabled first
  // The user has just granted Screen Recording to the host app while a controller waits.
  if (capture_requested && capture_enabled && !capture_worker_alive()) start_capture();
}

void DesktopAgent::start_macos_capture_bridge() {
  write_line(bridge::CAPTURE_START_LINE);
}

void DesktopAgent::stop_macos_capture_bridge() {
  if (macos_capture_bridge_enabled()) write_line(bridge::CAPTURE_STOP_LINE);
}

void DesktopAgent::capture_bridge_loop() {
  set_thread_name("agent::capture");
  for (;;) {
    bool asked = false;
    while (capture_wanted()) {
      if (should_pause_for_frame_backpressure()) {
        if (asked) {
          stop_macos_capture_bridge();
          asked = false;
        }
        pause_for(timings_.backpressure_pause_s);
        continue;
      }
      if (!asked) {
        start_macos_capture_bridge();
        asked = true;
      }
      pause_for(timings_.bridge_poll_s);
    }
    if (asked) stop_macos_capture_bridge();
    // A start_capture made while this worker was on its way out is taken up here.
    if (!capture_worker_.keep_running([this] { return capture_wanted(); })) return;
  }
}

void DesktopAgent::send_macos_input_bridge(const nlohmann::json& message, const std::string& action,
                                           int x, int y, int x2, int y2, double duration_s,
                                           const std::string& button) {
  write_line(macos_input_line(message, action, x, y, x2, y2, duration_s, button));
}

}  // namespace orvi
