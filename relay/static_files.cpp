/*
 * Parses request targets for the web controller: query values, a file under the web root, and its
 * Content-Type. resolve_static_file cuts off the query, percent-decodes the path once, rebuilds it
 * from checked segments, then canonicalizes it and uses within to confirm the result is still
 * under the canonical root.
 */
#include "relay/static_files.h"

#include <algorithm>
#include <cctype>

namespace orvi::relay {

namespace fs = std::filesystem;

namespace {

// Returns -1 for a non-hex digit so callers can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares whole components, not characters: with root /srv/web, /srv/web2/x fails at the second
// component, where a string prefix test would pass. Both paths must already be canonical.
bool within(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters: "%4" (size 2) at i = 0 fails since 2 >= 2, while "%41"
    // (size 3) gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // The first pair whose raw, undecoded name equals `key` wins. A pair without '=' gives an
    // empty value, and no '?' gives nothing.
    if (pair.substr(0, eq) != key) continue;
    std::string raw(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Plus signs become spaces before decoding, so "%2B" still yields a literal '+'.
    std::replace(raw.begin(), raw.end(), '+', ' ');
    return percent_decode(raw);
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view target) {
  // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the
  // name.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;

  fs::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty()) continue;
    // Decoding ran once, so "%252e%252e" arrives here as the segment "%2e%2e", a plain name rather
    // than "..".
    if (segment == "." || segment == ".." || segment.front() == '.' ||
        segment.find('\\') != std::string_view::npos) {
      return std::nullopt;  // no way up, and no hidden files
    }
    relative /= std::string(segment);
  }
  if (relative.empty()) relative = "index.html";

  std::error_code ec;
  // The root is canonicalized too, so within compares two resolved paths even when the root itself
  // is reached through a link.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(canonical_root / relative, ec);
  if (ec) return std::nullopt;
  // A directory is served by its index.html, which is resolved again in case that name is a link.
  if (fs::is_directory(file, ec)) {
    file = fs::canonical(file / "index.html", ec);
    if (ec) return std::nullopt;
  }
  // A symbolic link inside the web root must not lead out of it.
  if (!within(canonical_root, file) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string_view content_type_for(const fs::path& file) {
  // The extension is lower-cased, so "APP.JS" gets text/javascript. Anything unlisted is
  // application/octet-stream.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".webmanifest") return "application/manifest+json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace orvi::relay
