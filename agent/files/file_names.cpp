/*
 * Turns untrusted file names into one safe path component, picks a target and temporary path in
 * the receive folder that nothing else uses, and judges download URLs. safe_file_name feeds
 * unique_file_path, which asks the filesystem and an optional `taken` predicate about each
 * candidate. ReservedFilePath::choose supplies that predicate from a process-wide set and inserts
 * both chosen paths under the same mutex, so checking and claiming are one step. release() drops
 * the claim on destruction or move-assignment. is_allowed_file_url reads the URL twice, with
 * url_host and with libcurl's parser, and accepts it only when both readings agree.
 */
#include "agent/files/file_names.h"

#include <curl/curl.h>

#include <array>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "agent/core/config.h"
#include "agent/core/message_fields.h"

namespace orvi {
namespace fs = std::filesystem;

namespace {

// Used when the suggestion is empty or when nothing survives cleaning and trimming.
constexpr std::string_view FALLBACK_FILE_NAME = "file.bin";
// Candidates "stem (1)" to "stem (999)" are tried before the time-stamped fallback.
constexpr int MAX_NUMBERED_NAME = 999;

bool is_unsafe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The byte is compared unsigned, so bytes of 0x80 and above pass and UTF-8 names keep their
  // non-ASCII letters.
  return u < 0x20 || std::string_view("\"<>:/\\|?*").find(c) != std::string_view::npos;
}

// Only ASCII letters change; other bytes stay as they are, so UTF-8 sequences are left intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Windows resolves these in any folder, with any extension, to devices. The superscript digits
// count too: Windows folds them to 1, 2 and 3.
bool is_windows_device_name(std::string_view name) {
  // Only the part before the first dot counts, with trailing spaces dropped: "con .txt" and
  // "Nul.tar.gz" both match.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = ascii_upper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Requires at least one byte after the prefix, so a bare "COM" is an ordinary name.
  if (upper.size() < 4 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // Exactly one ASCII digit: "LPT7" matches, "COM10" does not.
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Function-local statics are built on first use, and every reservation in the process shares this
// one lock and set.
std::mutex& reservations_lock() {
  static std::mutex lock;
  return lock;
}

std::set<fs::path>& reservations() {
  static std::set<fs::path> paths;
  return paths;
}

// Anything already in the folder under that name counts, a dangling link included: the rename
// at the end of a transfer must never replace an entry someone else made.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Any error other than "not found", such as a permission error, counts as taken, so a name that
  // cannot be checked is never chosen.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  // symlink_status does not follow links, so a dangling link reports as a symlink rather than
  // not_found.
  return status.type() != fs::file_type::not_found;
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string curl_url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A failed or missing part gives "", which never equals the non-empty host checked by the
  // caller.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string safe_file_name(std::string_view suggested, DeviceNames device_names) {
  std::string name(suggested.empty() ? FALLBACK_FILE_NAME : suggested);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Backslashes were turned into slashes and trailing slashes dropped above, so "..\dir\a.txt" and
  // "dir/" yield "a.txt" and "dir".
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = trim(name);

  std::string cleaned;
  cleaned.reserve(name.size());
  bool in_unsafe_run = false;
  for (char c : name) {
    const bool unsafe = is_unsafe_char(c);
    if (!unsafe) {
      cleaned.push_back(c);
    } else if (!in_unsafe_run) {
      cleaned.push_back('_');
    }
    // A run of unsafe characters becomes one "_": "a<>b" gives "a_b".
    in_unsafe_run = unsafe;
  }

  std::string_view result = cleaned;
  // Leading dots go too, so ".." becomes empty and then "file.bin", and ".hidden" becomes
  // "hidden".
  while (!result.empty() && (result.front() == '.' || result.front() == ' ')) {
    result.remove_prefix(1);
  }
  while (!result.empty() && (result.back() == '.' || result.back() == ' ')) {
    result.remove_suffix(1);
  }
  std::string safe(result.empty() ? FALLBACK_FILE_NAME : result);
  // Checked after trimming, so the final name is what gets judged; "_CON" no longer matches
  // because its base is "_CON".
  if (device_names == DeviceNames::reserved && is_windows_device_name(safe)) safe.insert(0, "_");
  return safe;
}

fs::path temporary_file_path(const fs::path& target) {
  fs::path temporary = target;
  // Appended to the whole name, not replacing the extension: "a.txt" gives "a.txt.download".
  temporary += utf8_path(TEMPORARY_FILE_SUFFIX);
  return temporary;
}

fs::path unique_file_path(const fs::path& folder, std::string_view name, DeviceNames device_names,
                          const std::function<bool(const fs::path&)>& taken) {
  const std::string safe = safe_file_name(name, device_names);
  // The temporary name must be free too: the download creates it, and a file of that name
  // (the user's own, or another transfer's target) is no one's to replace.
  const auto is_free = [&](const fs::path& candidate) {
    const fs::path temporary = temporary_file_path(candidate);
    return !entry_exists(candidate) && !entry_exists(temporary) &&
           !(taken && (taken(candidate) || taken(temporary)));
  };
  fs::path candidate = folder / utf8_path(safe);
  if (is_free(candidate)) return candidate;

  // The extension starts at the last dot: "a.tar.gz" gives stem "a.tar", so the first numbered try
  // is "a.tar (1).gz".
  const auto dot = safe.rfind('.');
  std::string stem = dot == std::string::npos ? safe : safe.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : safe.substr(dot);
  if (stem.empty()) stem = "file";
  for (int n = 1; n <= MAX_NUMBERED_NAME; ++n) {
    candidate = folder / utf8_path(stem + " (" + std::to_string(n) + ")" + extension);
    if (is_free(candidate)) return candidate;
  }
  // Reached only after all 999 numbered names are taken; this name is checked neither against the
  // folder nor against `taken`.
  return folder / utf8_path(std::to_string(std::time(nullptr)) + "-" + safe);
}

ReservedFilePath ReservedFilePath::choose(const fs::path& folder, std::string_view name,
                                          DeviceNames device_names) {
  ReservedFilePath reserved;
  // Held across choosing and inserting, so a concurrent choose sees these paths as taken.
  std::lock_guard lock(reservations_lock());
  auto& taken = reservations();
  reserved.path_ = unique_file_path(folder, name, device_names,
                                    [&](const fs::path& p) { return taken.contains(p); });
  reserved.temporary_path_ = temporary_file_path(reserved.path_);
  taken.insert(reserved.path_);
  taken.insert(reserved.temporary_path_);
  return reserved;
}

ReservedFilePath::~ReservedFilePath() {
  release();
}

// exchange leaves the source empty, so its destructor's release() returns at once and the claim is
// dropped only once.
ReservedFilePath::ReservedFilePath(ReservedFilePath&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      temporary_path_(std::exchange(other.temporary_path_, {})) {}

ReservedFilePath& ReservedFilePath::operator=(ReservedFilePath&& other) noexcept {
  if (this != &other) {
    // This object's own claim is dropped before it takes over the other's.
    release();
    path_ = std::exchange(other.path_, {});
    temporary_path_ = std::exchange(other.temporary_path_, {});
  }
  return *this;
}

void ReservedFilePath::release() {
  // Empty means default-constructed or moved-from: nothing to drop and the lock is not taken.
  if (path_.empty()) return;
  std::lock_guard lock(reservations_lock());
  reservations().erase(path_);
  reservations().erase(temporary_path_);
  path_.clear();
  temporary_path_.clear();
}

bool is_allowed_file_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  const std::string host = url_host(url);
  if (host.empty()) return false;
  if (scheme == "http") {
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") return false;
  } else if (scheme != "https") {
    return false;
  }

  // libcurl fetches the URL, so its own reading of scheme and host must agree with the one
  // judged above; a URL the two parsers read differently is refused.
  CurlUrl parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  std::string curl_host = ascii_lower(curl_url_part(parsed.get(), CURLUPART_HOST));
  // libcurl gives an IPv6 host in brackets, e.g. "[::1]"; stripping them compares it in the
  // unbracketed form checked above.
  if (curl_host.size() >= 2 && curl_host.front() == '[' && curl_host.back() == ']') {
    curl_host = curl_host.substr(1, curl_host.size() - 2);
  }
  return ascii_lower(curl_url_part(parsed.get(), CURLUPART_SCHEME)) == scheme && curl_host == host;
}

}  // namespace orvi
