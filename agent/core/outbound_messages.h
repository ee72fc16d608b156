#pragma once
// Outbound relay messages in their wire form: fields in protocol order, error texts cut to
// 400 characters.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvi {

using ordered_json = nlohmann::ordered_json;

// The JSON `frame` text. Built by hand: the Base64 image needs no escaping and is the bulk of
// the message, so it is copied once.
std::string frame_message(std::int64_t frame_id, std::string_view image_base64, int width,
                          int height, std::int64_t timestamp_ms);

ordered_json input_result_message(std::string_view session_id, std::string_view input_id,
                                  std::string_view action, bool ok, std::string_view error);

ordered_json file_transfer_status_message(std::string_view transfer_id, std::string_view status,
                                          std::string_view path, std::int64_t bytes,
                                          std::string_view error);

ordered_json rtc_state_message(std::string_view session_id, std::string_view device_id,
                               std::string_view state, std::string_view selected_candidate_type,
                               std::string_view error);

ordered_json rtc_answer_message(std::string_view session_id, std::string_view device_id,
                                std::string_view sdp);

ordered_json rtc_ice_candidate_message(std::string_view session_id, std::string_view device_id,
                                       std::string_view candidate,
                                       std::optional<std::string> sdp_mid,
                                       std::optional<int> sdp_mline_index);

std::int64_t unix_time_ms();

}  // namespace orvi
