#include "agent/rtc/rtc_sdp.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace orvi {
namespace {

std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "a=fmtp:102 a=1;b=2" → the value of `key`, or "".
std::string fmtp_value(const std::string& params, const std::string& key) {
  std::istringstream in(params);
  for (std::string item; std::getline(in, item, ';');) {
    item.erase(0, item.find_first_not_of(' '));
    const auto eq = item.find('=');
    if (eq != std::string::npos && lower(item.substr(0, eq)) == key) return item.substr(eq + 1);
  }
  return "";
}

bool constrained_baseline(const std::string& profile_level_id) {
  if (profile_level_id.size() != 6) return false;
  try {
    const int idc = std::stoi(profile_level_id.substr(0, 2), nullptr, 16);
    const int iop = std::stoi(profile_level_id.substr(2, 2), nullptr, 16);
    // Baseline with constraint_set1: what every H264 decoder of a browser takes.
    return idc == 0x42 && (iop & 0x40) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<RtcVideoCodec> choose_video_codec(const std::string& sdp) {
  const auto lines = sdp_lines(sdp);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return starts_with(l, "m=video "); });
  if (it == lines.end()) return std::nullopt;
  std::vector<int> payload_types;
  {
    std::istringstream in(*it);
    std::string word;
    for (int i = 0; in >> word; ++i) {
      if (i < 3) continue;  // "m=video", port, protocol
      try {
        payload_types.push_back(std::stoi(word));
      } catch (const std::exception&) {
      }
    }
  }
  std::map<int, std::string> encodings;
  std::map<int, std::string> params;
  for (++it; it != lines.end() && !starts_with(*it, "m="); ++it) {
    for (const auto& [prefix, table] :
         {std::pair{"a=rtpmap:", &encodings}, std::pair{"a=fmtp:", &params}}) {
      if (!starts_with(*it, prefix)) continue;
      const std::string rest = it->substr(std::string_view(prefix).size());
      const auto space = rest.find(' ');
      if (space == std::string::npos) continue;
      try {
        (*table)[std::stoi(rest.substr(0, space))] = rest.substr(space + 1);
      } catch (const std::exception&) {
      }
    }
  }
  for (int pt : payload_types) {
    const std::string encoding = lower(encodings[pt]);
    if (encoding == "vp8/90000") return RtcVideoCodec{"VP8", pt};
    if (encoding == "h264/90000" && fmtp_value(params[pt], "packetization-mode") == "1" &&
        constrained_baseline(fmtp_value(params[pt], "profile-level-id"))) {
      return RtcVideoCodec{"H264", pt};
    }
  }
  return std::nullopt;
}

std::optional<int> offer_video_extension_id(const std::string& sdp, std::string_view uri) {
  const auto lines = sdp_lines(sdp);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return starts_with(l, "m=video "); });
  if (it == lines.end()) return std::nullopt;
  for (++it; it != lines.end() && !starts_with(*it, "m="); ++it) {
    if (!starts_with(*it, "a=extmap:")) continue;
    // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
    std::istringstream in(it->substr(9));
    std::string id;
    std::string name;
    if (!(in >> id >> name) || name != uri) continue;
    try {
      const int value = std::stoi(id.substr(0, id.find('/')));
      // One-byte headers carry 1 to 14; webrtcbin answers nothing else here.
      if (value >= 1 && value <= 14) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

DtlsFingerprint offer_fingerprint(const std::string& sdp) {
  for (const auto& line : sdp_lines(sdp)) {
    if (!starts_with(line, "a=fingerprint:")) continue;
    std::istringstream in(line.substr(14));
    DtlsFingerprint fp;
    in >> fp.hash >> fp.digest;
    fp.hash = lower(fp.hash);
    for (char& c : fp.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fp;
  }
  return {};
}

std::string certificate_fingerprint(const std::string& pem, const std::string& hash) {
  std::string name;
  std::copy_if(hash.begin(), hash.end(), std::back_inserter(name), [](char c) { return c != '-'; });
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (!md) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), md, digest, &length) != 1) return "";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i) text += ':';
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

std::vector<RtcIceServer> parse_ice_servers(const nlohmann::json& message) {
  std::vector<RtcIceServer> servers;
  const auto list = message.find("iceServers");
  if (list == message.end() || list->is_null()) return servers;
  if (!list->is_array()) throw std::runtime_error("iceServers is not a list");
  int position = 0;
  for (const auto& entry : *list) {
    ++position;
    const std::string where = "iceServers entry " + std::to_string(position);
    if (!entry.is_object()) throw std::runtime_error(where + " is not an object");
    RtcIceServer server;
    if (const auto urls = entry.find("urls"); urls != entry.end()) {
      if (urls->is_string()) {
        server.urls.push_back(urls->get<std::string>());
      } else if (urls->is_array()) {
        for (const auto& url : *urls) {
          if (!url.is_string()) throw std::runtime_error(where + " has a URL that is not text");
          server.urls.push_back(url.get<std::string>());
        }
      } else if (!urls->is_null()) {
        throw std::runtime_error(where + " has urls that are neither text nor a list");
      }
    }
    if (server.urls.empty()) continue;
    for (const auto& [key, field] :
         {std::pair{"username", &server.username}, std::pair{"credential", &server.credential}}) {
      const auto value = entry.find(key);
      if (value == entry.end() || value->is_null()) continue;
      if (!value->is_string())
        throw std::runtime_error(where + " has a " + key + " that is not text");
      *field = value->get<std::string>();
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<RemoteIceCandidate> parse_remote_ice_candidate(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto text = payload.find("candidate");
  if (text == payload.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  RemoteIceCandidate result;
  result.candidate = text->get<std::string>();
  if (starts_with(result.candidate, "candidate:")) result.candidate.erase(0, 10);
  // foundation component transport priority address port "typ" type [extensions]
  std::istringstream in(result.candidate);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  auto digits = [](const std::string& w) {
    return !w.empty() && w.size() <= 10 &&
           std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  static const std::set<std::string> TYPES{"host", "srflx", "prflx", "relay"};
  const std::string transport = words.size() > 2 ? lower(words[2]) : "";
  if (words.size() < 8 || !digits(words[1]) || (transport != "udp" && transport != "tcp") ||
      !digits(words[3]) || words[4].empty() || !digits(words[5]) || words[6] != "typ" ||
      !TYPES.count(words[7])) {
    throw std::runtime_error("malformed ICE candidate");
  }
  if (const auto mid = payload.find("sdpMid"); mid != payload.end() && mid->is_string()) {
    result.sdp_mid = mid->get<std::string>();
  }
  if (const auto index = payload.find("sdpMLineIndex");
      index != payload.end() && index->is_number_integer() && index->get<std::int64_t>() >= 0 &&
      index->get<std::int64_t>() < 1024) {
    result.sdp_mline_index = index->get<int>();
  }
  return result;
}

std::string strip_user_info(std::string text) {
  static const std::regex USER_INFO(R"(([A-Za-z][A-Za-z0-9+.\-]*:(//)?)[^\s/@?#]+@)");
  return std::regex_replace(text, USER_INFO, "$1");
}

}  // namespace orvi
