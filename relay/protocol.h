#pragma once
// The relay's JSON messages: parsing what peers send and writing what the relay sends.
// Peers talk compact JSON objects named by "type"; what the relay writes is ASCII-only with
// \u escapes, as the device protocol asks.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::relay {

using Json = nlohmann::ordered_json;
// One encoded message shared by every peer it goes to.
using SharedText = std::shared_ptr<const std::string>;

// Message types the relay itself sends to controllers.
inline constexpr std::string_view CONTROLLER_HELLO = "hello-controller";
inline constexpr std::string_view ADMITTED = "admitted";
inline constexpr std::string_view REFUSED = "refused";
inline constexpr std::string_view DEVICE_OFFLINE = "device-offline";
inline constexpr std::string_view ERROR = "error";

// Compact, ASCII-only text; invalid UTF-8 from peers is replaced rather than thrown on.
std::string to_wire(const Json& message);
SharedText shared_wire(const Json& message);

// The message as a JSON object, or nothing when it is not valid JSON, not an object, or nested
// deeper than MAX_JSON_NESTING (common/json_nesting.h).
std::optional<Json> parse_object(std::string_view text);

// A device's message as parse_object reads it, except that a JPEG frame's Base64 "image" is
// checked in place and comes back empty: the frame itself is forwarded as it came, so
// building a copy of the picture inside the JSON tree would only cost time on every frame.
// `image`, when given, is set to the picture's place in `text` when it was read around.
std::optional<Json> parse_device_message(std::string_view text,
                                         std::string_view* image = nullptr);

// Where a frame message keeps its Base64 "image", when parse_device_message could read it
// without parsing it; empty otherwise (then the parsed message holds it).
std::string_view frame_image_text(std::string_view text);

// The field as text when it is a string, else empty.
std::string string_field(const Json& message, std::string_view key);

// "XXXX-XXXX" from what a person or device typed (case, dashes and spaces do not matter);
// empty when it does not hold exactly eight letters and digits.
std::string normalize_device_id(std::string_view text);

// A frame number as the device protocol writes it: an integer (a fraction is cut), or a text
// of digits. 0 when missing or unreadable.
std::uint64_t frame_number(const Json& value);

}  // namespace orvi::relay
