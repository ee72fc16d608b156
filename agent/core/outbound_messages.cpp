#include "agent/core/outbound_messages.h"

#include <chrono>

#include "agent/core/message_fields.h"

namespace orvi {

std::string frame_message(std::int64_t frame_id, std::string_view image_base64, int width,
                          int height, std::int64_t timestamp_ms) {
  std::string text;
  text.reserve(image_base64.size() + 128);
  text.append(R"({"type":"frame","frameId":)").append(std::to_string(frame_id));
  text.append(R"(,"image":")").append(image_base64);
  text.append(R"(","width":)").append(std::to_string(width));
  text.append(R"(,"height":)").append(std::to_string(height));
  text.append(R"(,"timestamp":)").append(std::to_string(timestamp_ms)).append("}");
  return text;
}

ordered_json input_result_message(std::string_view session_id, std::string_view input_id,
                                  std::string_view action, bool ok, std::string_view error) {
  ordered_json m;
  m["type"] = "input-result";
  m["sessionId"] = session_id;
  m["inputId"] = input_id;
  m["action"] = action;
  m["ok"] = ok;
  m["error"] = cut_text(error);
  return m;
}

ordered_json file_transfer_status_message(std::string_view transfer_id, std::string_view status,
                                          std::string_view path, std::int64_t bytes,
                                          std::string_view error) {
  ordered_json m;
  m["type"] = "file-transfer-status";
  m["transferId"] = transfer_id;
  m["status"] = status;
  m["path"] = path;
  m["bytes"] = bytes < 0 ? 0 : bytes;
  m["error"] = cut_text(error);
  return m;
}

ordered_json rtc_state_message(std::string_view session_id, std::string_view device_id,
                               std::string_view state, std::string_view selected_candidate_type,
                               std::string_view error) {
  ordered_json m;
  m["type"] = "rtc-state";
  m["sessionId"] = session_id;
  m["deviceId"] = device_id;
  m["state"] = state;
  m["selectedCandidateType"] = selected_candidate_type;
  m["error"] = cut_text(error);
  return m;
}

ordered_json rtc_answer_message(std::string_view session_id, std::string_view device_id,
                                std::string_view sdp) {
  ordered_json m;
  m["type"] = "rtc-answer";
  m["sessionId"] = session_id;
  m["deviceId"] = device_id;
  m["sdp"] = sdp;
  return m;
}

ordered_json rtc_ice_candidate_message(std::string_view session_id, std::string_view device_id,
                                       std::string_view candidate,
                                       std::optional<std::string> sdp_mid,
                                       std::optional<int> sdp_mline_index) {
  ordered_json c;
  c["candidate"] = candidate;
  c["sdpMid"] = sdp_mid ? ordered_json(*sdp_mid) : ordered_json(nullptr);
  c["sdpMLineIndex"] = sdp_mline_index ? ordered_json(*sdp_mline_index) : ordered_json(nullptr);
  ordered_json m;
  m["type"] = "rtc-ice-candidate";
  m["sessionId"] = session_id;
  m["deviceId"] = device_id;
  m["candidate"] = std::move(c);
  return m;
}

std::int64_t unix_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvi
