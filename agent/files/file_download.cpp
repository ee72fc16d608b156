#include "agent/files/file_download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include "agent/files/file_names.h"
#include "agent/platform/new_file.h"
#include "agent/platform/system_trust.h"

namespace orvi {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// libcurl's global set-up is not safe to race with itself; the first download does it once.
void init_curl_once() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) throw std::runtime_error(curl_easy_strerror(init));
}

bool is_https(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct BodySink {
  CURL* curl = nullptr;
  NewFile* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::int64_t max_bytes = 0;
  std::int64_t received = 0;
  bool too_large = false;
  bool not_success = false;
  std::string write_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of a redirect or an error response is of no use; stop reading it.
  if (status < 200 || status > 299) {
    sink.not_success = true;
    return 0;
  }
  sink.received += static_cast<std::int64_t>(n);
  if (sink.received > sink.max_bytes) {
    sink.too_large = true;
    return 0;
  }
  EVP_DigestUpdate(sink.digest, data, n);
  // Nothing may be thrown through libcurl.
  try {
    sink.file->write(data, n);
  } catch (const std::exception& e) {
    sink.write_error = e.what();
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled && cancelled->load() ? 1 : 0;
}

std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

void set_transfer_options(CURL* curl, const DownloadRequest& request, BodySink& sink,
                          char* error_text) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(FILE_DOWNLOAD_CHUNK_BYTES));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const long timeout_ms = std::max(1L, std::lround(request.timeout_s * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // A read time-out: fewer than one byte a second over the whole window ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // OpenSSL takes SSL_CERT_FILE and SSL_CERT_DIR for the WebSocket client; libcurl sets its own
  // store and ignores them, so the engine passes them on to keep one trust setting for the
  // whole agent.
  // On Windows it reads the system's ROOT store as well, like the WebSocket client.
  if (const long trust = curl_system_trust_options(); trust != 0) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, trust);
  }
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, request.ca_dir.c_str());
  // A proxy from the environment may carry https downloads, but the loopback sources must be
  // this machine's, never the proxy's.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancelled));
}

}  // namespace

DownloadResult download_file(const DownloadRequest& request) {
  init_curl_once();
  DownloadResult result;

  // Chunks are large and go straight to the system; a stream buffer would only add a copy.
  std::optional<NewFile> file;
  try {
    file = NewFile::create(request.into, NewFile::Access::usual);
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  result.created = true;

  DigestContext digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 || !curl) {
    result.error = "cannot start the download";
    return result;
  }

  char error_text[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.curl = curl.get();
  sink.file = &*file;
  sink.digest = digest.get();
  sink.max_bytes = request.max_bytes;
  set_transfer_options(curl.get(), request, sink, error_text);

  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    error_text[0] = '\0';
    sink.not_success = false;
    const CURLcode code = curl_easy_perform(curl.get());

    if (sink.too_large) {
      result.error = FILE_LARGER_THAN_EXPECTED;
      return result;
    }
    if (!sink.write_error.empty()) {
      result.error = sink.write_error;
      return result;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      result.error = "file transfer cancelled";
      return result;
    }

    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status <= 399 && location && *location) {
      if (hop >= FILE_DOWNLOAD_MAX_REDIRECTS) {
        result.error = "too many redirects";
        return result;
      }
      const std::string next(location);
      if (!is_allowed_file_url(next) || (is_https(url) && !is_https(next))) {
        result.error = FILE_URL_REFUSED;
        return result;
      }
      url = next;
      continue;
    }

    // A body cut short is judged by its length afterwards, with the size-mismatch text.
    if (code != CURLE_OK && code != CURLE_PARTIAL_FILE && !sink.not_success) {
      result.error = error_text[0] ? error_text : curl_easy_strerror(code);
      return result;
    }
    if (status < 200 || status > 299) {
      result.error = "HTTP " + std::to_string(status);
      return result;
    }
    break;
  }

  try {
    file->close();
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) {
    result.error = "cannot finish the sha256 digest";
    return result;
  }
  result.bytes = sink.received;
  result.sha256 = hex(value, length);
  return result;
}

}  // namespace orvi
