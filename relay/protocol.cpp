#include "relay/protocol.h"

#include <cctype>
#include <cmath>

#include "common/json_nesting.h"

namespace orvi::relay {

std::string to_wire(const Json& message) {
  return message.dump(-1, ' ', true, Json::error_handler_t::replace);
}

SharedText shared_wire(const Json& message) {
  return std::make_shared<const std::string>(to_wire(message));
}

std::optional<Json> parse_object(std::string_view text) {
  if (!json_nesting_within(text)) return std::nullopt;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string_view frame_image_text(std::string_view text) {
  constexpr std::string_view IMAGE_KEY = "\"image\":\"";
  const auto key = text.find(IMAGE_KEY);
  if (key == std::string_view::npos) return {};
  const auto begin = key + IMAGE_KEY.size();
  const auto end = text.find('"', begin);
  if (end == std::string_view::npos) return {};
  // A second "image" anywhere (a repeated key, which a full parse reads as the last one) means
  // the first is not surely the frame's own.
  constexpr std::string_view ANY_IMAGE_KEY = "\"image\"";
  if (text.find(ANY_IMAGE_KEY, end) != std::string_view::npos ||
      text.substr(0, key).find(ANY_IMAGE_KEY) != std::string_view::npos) {
    return {};
  }
  // The closing quote is the string's own only while nothing in it is escaped: Base64 never
  // is.
  const std::string_view image = text.substr(begin, end - begin);
  for (auto c : image) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!base64) return {};
  }
  return image;
}

std::optional<Json> parse_device_message(std::string_view text, std::string_view* image_place) {
  const std::string_view image = frame_image_text(text);
  if (image.empty()) return parse_object(text);
  // The quote before "image" is followed by ':' and the one after it by the value, so the
  // text without the value is valid JSON exactly when the whole is.
  const auto begin = static_cast<std::size_t>(image.data() - text.data());
  std::string shell;
  shell.reserve(text.size() - image.size());
  shell.append(text.substr(0, begin)).append(text.substr(begin + image.size()));
  auto message = parse_object(shell);
  // Anything but a frame is read whole: its other fields may be forwarded re-encoded.
  if (message && string_field(*message, "type") != "frame") return parse_object(text);
  // The picture read around must be the frame's own "image", not one inside another field.
  if (message) {
    const auto it = message->find("image");
    if (it == message->end() || !it->is_string() || !it->get_ref<const std::string&>().empty()) {
      return parse_object(text);
    }
  }
  if (image_place) *image_place = image;
  return message;
}

std::string string_field(const Json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string normalize_device_id(std::string_view text) {
  std::string id;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) {
      id.push_back(static_cast<char>(std::toupper(c)));
    } else if (c != '-' && c != ' ') {
      return {};
    }
    if (id.size() > 8) return {};
  }
  if (id.size() != 8) return {};
  return id.substr(0, 4) + "-" + id.substr(4);
}

std::uint64_t frame_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    return (std::isfinite(v) && v >= 1 && v < 1.8e19) ? static_cast<std::uint64_t>(v) : 0;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s.size() > 19) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return 0;
}

}  // namespace orvi::relay
