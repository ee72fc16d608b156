// Fuzz target for what a controller and the relay say about a received file: the suggested
// name and the URL. Every safe name is one harmless component (no separator, no C0 control
// character, never empty, "." or ".."), and stays as it is when made safe again; every URL
// the rule allows is one libcurl reads to the same scheme, host and port, and plain http only
// to this machine.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/core/config.h"
#include "agent/files/file_names.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

using orvi::fuzz::fail;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void check_name(std::string_view suggested, orvi::DeviceNames device_names) {
  const std::string name = orvi::safe_file_name(suggested, device_names);
  if (name.empty() || name == "." || name == "..") fail("a name of its own", suggested);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') fail("no separator", name);
    // The C0 controls; DEL is a legal character in a file name everywhere, and kept.
    if (byte < 0x20) fail("no control character", name);
  }
  if (orvi::safe_file_name(name, device_names) != name) fail("a safe name stays as it is", name);
}

std::string curl_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The port written after the host, as the agent's URL grammar places it; empty for none.
std::string written_port(std::string_view url) {
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    colon = authority.find(':', close);
  } else {
    colon = authority.find(':');
  }
  return colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
}

void check_url(const std::string& url) {
  if (!orvi::is_allowed_file_url(url)) return;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    fail("libcurl reads an allowed URL", url);
  }
  const std::string scheme = lower(curl_part(parsed.get(), CURLUPART_SCHEME));
  std::string host = lower(curl_part(parsed.get(), CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (scheme != lower(url.substr(0, url.find("://")))) fail("the same scheme", url);
  if (host != orvi::url_host(url)) fail("the same host", url);
  if (scheme == "http" && host != "127.0.0.1" && host != "::1" && host != "localhost") {
    fail("plain http to this machine only", url);
  }
  std::string port = written_port(url);
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  const std::string curl_port = curl_part(parsed.get(), CURLUPART_PORT);
  if (port != curl_port) fail("the same port", url + " curl: " + curl_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_name(input, orvi::DeviceNames::none);
  check_name(input, orvi::DeviceNames::reserved);
  check_url(input);
  return 0;
}
