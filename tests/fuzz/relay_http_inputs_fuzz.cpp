// Fuzz target for the parts of an HTTP request the relay reads itself. The first byte picks
// the part, the rest is the input:
//   0: a request target for a static file: whatever it names lies inside the web root, also
//      through a symbolic link that points out of it;
//   1: the upload's query: any file name, percent-encoded into ?name=, reads back as it was;
//      any target the HTTP parser passes gives a name without NUL that is valid JSON on its
//      way to the device;
//   2: X-Forwarded-For (as the HTTP parser passes it) from a trusted proxy and from anyone
//      else, and the client key of the address it yields: one client has one key however its
//      address is written.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "relay/admission_guard.h"
#include "relay/config.h"
#include "relay/protocol.h"
#include "relay/static_files.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

namespace fs = std::filesystem;

using orvi::fuzz::fail;

// A web root with a file, a folder and a link out of it; beside it, a file nobody may get.
struct WebRoot {
  WebRoot() {
    base = fs::temp_directory_path() / ("orvi-http-inputs-fuzz-" + std::to_string(getpid()));
    root = base / "web";
    fs::create_directories(root / "js");
    fs::create_directories(base / "outside");
    for (const fs::path& file : {root / "index.html", root / "js" / "app.js", base / "secret.txt",
                                 base / "outside" / "key.pem"}) {
      std::ofstream(file) << "x";
    }
    std::error_code ec;
    fs::create_directory_symlink(base / "outside", root / "out", ec);
    fs::create_symlink(base / "secret.txt", root / "secret.txt", ec);
    canonical_root = fs::canonical(root);
  }
  ~WebRoot() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base, root, canonical_root;
};

void check_static_path(std::string_view target) {
  static const WebRoot web;
  const auto file = orvi::relay::resolve_static_file(web.root, target);
  if (!file) return;
  const fs::path real = fs::canonical(*file);
  const auto [root_end, ignored] =
      std::mismatch(web.canonical_root.begin(), web.canonical_root.end(), real.begin(), real.end());
  if (root_end != web.canonical_root.end()) fail("a static file lies inside the web root", target);
  if (!fs::is_regular_file(real)) fail("a static file is a regular file", target);
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// What the HTTP parser lets through as a request target: no control character, no space.
bool parses_as_target(std::string_view target) {
  return std::none_of(target.begin(), target.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

void check_upload_query(std::string_view input) {
  // Any target: the name, if there is one, has no NUL and goes to the device as JSON.
  const auto name = orvi::relay::query_value(input, "name");
  if (name && parses_as_target(input)) {
    if (name->find('\0') != std::string::npos) fail("no NUL in a name", input);
    orvi::relay::Json m;
    m["fileName"] = *name;
    if (!orvi::relay::parse_object(orvi::relay::to_wire(m))) fail("the name as JSON", input);
  }
  // A name written as a client writes it reads back as it was.
  if (input.find('\0') != std::string_view::npos) return;
  const std::string target = "/upload?x=1&name=" + percent_encode(input) + "&y=2";
  const auto back = orvi::relay::query_value(target, "name");
  if (!back || *back != input) fail("an encoded name reads back", input);
}

bool valid_ip(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// What the HTTP parser lets through as a header's value: no control character but tab.
bool parses_as_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

void check_forwarded(std::string_view forwarded) {
  if (!parses_as_header_value(forwarded)) return;
  orvi::relay::RelayConfig config;
  config.trusted_proxies = {"10.0.0.1", "::1"};
  const std::string stranger = "192.0.2.7";
  if (orvi::relay::client_address(config, stranger, forwarded) != stranger) {
    fail("only a trusted proxy names the client", forwarded);
  }
  const std::string client = orvi::relay::client_address(config, "10.0.0.1", forwarded);
  if (client != "10.0.0.1") {
    if (!valid_ip(client)) fail("the client is an address", forwarded);
    // The proxy's own entry is the last one; what comes before it is the client's say-so.
    const auto comma = forwarded.rfind(',');
    const std::string_view last =
        comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
    if (last.find(client) == std::string_view::npos)
      fail("the last entry names the client", forwarded);
  }

  // One client, one key: an IPv4 address also seen as IPv4-mapped IPv6, an IPv6 address
  // written in any form, and every address of one /64.
  const std::string key = orvi::relay::client_key(client);
  unsigned char v4[4];
  unsigned char v6[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, client.c_str(), v4) == 1) {
    if (orvi::relay::client_key("::ffff:" + client) != key) fail("IPv4 as IPv6", client);
  } else if (inet_pton(AF_INET6, client.c_str(), v6) == 1) {
    inet_ntop(AF_INET6, v6, text, sizeof text);
    if (orvi::relay::client_key(text) != key) fail("one IPv6 address, one key", client);
    const bool mapped = std::all_of(v6, v6 + 10, [](unsigned char b) { return b == 0; }) &&
                        v6[10] == 0xFF && v6[11] == 0xFF;
    if (!mapped) {
      for (int i = 8; i < 16; ++i) v6[i] ^= 0x5A;
      inet_ntop(AF_INET6, v6, text, sizeof text);
      if (orvi::relay::client_key(text) != key) fail("one /64, one key", client);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_static_path(input);
      break;
    case 1:
      check_upload_query(input);
      break;
    default:
      check_forwarded(input);
      break;
  }
  return 0;
}
