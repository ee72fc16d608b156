#pragma once
// One streamed HTTP(S) download into a file, with its SHA-256 computed on the way. Each chunk
// (at most FILE_DOWNLOAD_CHUNK_BYTES) is hashed and written straight from libcurl's buffer, so
// one chunk is all of the body ever held in memory, whatever the size of the file.
//
// Redirects are followed here, hop by hop, and every hop must pass is_allowed_file_url and
// may not step down from https to http: the URL that the relay vouched for must not become a
// way to fetch a cleartext or other-scheme source.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvi {

inline constexpr std::size_t FILE_DOWNLOAD_CHUNK_BYTES = 262144;
inline constexpr int FILE_DOWNLOAD_MAX_REDIRECTS = 10;

struct DownloadRequest {
  std::string url;
  // Created new; holds the body when the download succeeds. Something already of that name
  // fails the download and is left as it is. The caller removes the file on failure when
  // `created` says that it was made here.
  std::filesystem::path into;
  // The body may not be longer: the download stops at the first byte beyond it.
  std::int64_t max_bytes = 0;
  // For connecting, and for any stretch without a received byte.
  double timeout_s = 60.0;
  std::string user_agent;
  // Trust store for https beyond libcurl's own (SSL_CERT_FILE, SSL_CERT_DIR); unused when empty.
  std::string ca_file;
  std::string ca_dir;
  // Checked while the transfer waits or reads; set it to abandon the download.
  const std::atomic<bool>* cancelled = nullptr;
};

struct DownloadResult {
  // Bytes of the body written to the file.
  std::int64_t bytes = 0;
  // Lower-case hexadecimal SHA-256 of those bytes.
  std::string sha256;
  // Empty on success. A body that ended early is no error here: `bytes` tells.
  std::string error;
  // Whether `into` was created, so that it is this download's to remove.
  bool created = false;
};

inline constexpr const char* FILE_LARGER_THAN_EXPECTED = "file larger than expected";
inline constexpr const char* FILE_URL_REFUSED = "file transfer requires https url";

DownloadResult download_file(const DownloadRequest& request);

}  // namespace orvi
