// File reception: checks a pushed file's announcement, downloads it on a worker of its own,
// verifies size and digest, and puts it in place under a unique name. Every transfer ends with
// exactly one "saved" or "failed" status and one log line; nothing is retried.

#include "agent/files/file_transfer.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "agent/core/app_info.h"
#include "agent/core/desktop_agent.h"
#include "agent/core/message_fields.h"
#include "agent/core/outbound_messages.h"
#include "agent/core/output.h"
#include "agent/files/file_download.h"
#include "agent/files/file_names.h"
#include "agent/platform/thread_name.h"

namespace orvi {
namespace fs = std::filesystem;

namespace {

// `size` as a whole number: numbers are cut toward zero; text must hold a whole decimal number
// (out-of-range values are held to the 64-bit range, which the limit check then refuses);
// missing, null or empty is 0. Anything else is no size at all.
std::int64_t transfer_size(const nlohmann::json& message) {
  const auto it = message.find("size");
  if (it == message.end() || it->is_null() || it->is_number()) {
    // Missing, null and numeric values are left to whole_number_field.
    return whole_number_field(message, "size");
  }
  if (it->is_string()) {
    const std::string text = trim(it->get_ref<const std::string&>());
    if (text.empty()) return 0;
    std::string_view digits = text;
    // A single leading "+" is dropped here, since from_chars does not accept one itself.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    // from_chars does accept a leading "-", so "-5" gives -5, which the caller refuses as an empty
    // file.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // All the text must be consumed: "12kb" and "1.5" fall through to the throw.
    if (end == digits.data() + digits.size() && !digits.empty()) {
      if (ec == std::errc()) return value;
      if (ec == std::errc::result_out_of_range) {
        // For example "99999999999999999999" becomes the int64 maximum, which then fails the
        // MAX_FILE_TRANSFER_BYTES check.
        return digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
      }
    }
  }
  // Also reached for booleans, arrays and objects.
  throw std::invalid_argument("size is not a whole number: " + text_field(message, "size"));
}

bool is_sha256_hex(std::string_view text) {
  // Lower-case only, matching the download's digest text; the caller lowercases the announced
  // digest first.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

FileTransferWorkers::~FileTransferWorkers() {
  // Set before joining, so running downloads see it through their progress check and stop instead
  // of running to the end.
  cancelled_ = true;
  std::list<Worker> all;
  {
    std::lock_guard lock(lock_);
    // Moved out under the lock so that the joins below do not hold lock_.
    all.splice(all.end(), workers_);
  }
  for (auto& worker : all) worker.thread.join();
}

void FileTransferWorkers::start(std::function<void()> work) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      // Workers that have finished are moved out, so the list keeps only those not yet seen to
      // finish.
      if (it->finished) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    // A list element keeps its address while others are spliced or added, which the thread's
    // captured reference needs.
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([&worker, work = std::move(work)] {
        work();
        worker.finished = true;
      });
    } catch (...) {
      // When the thread cannot be started, its empty Worker is removed so that no one ever joins
      // it.
      workers_.pop_back();
      throw;
    }
  }
  // Their last act was to mark themselves finished, so these joins do not wait.
  for (auto& worker : ended) worker.thread.join();
}

fs::path DesktopAgent::file_receive_dir() const {
  return settings_.receive_dir;
}

void DesktopAgent::send_file_transfer_status(std::string_view transfer_id, std::string_view status,
                                             std::string_view path, std::int64_t bytes,
                                             std::string_view error) {
  send_json(file_transfer_status_message(transfer_id, status, path, bytes, error));
}

void DesktopAgent::start_file_transfer(const nlohmann::json& message) {
  const std::string transfer_id = text_field(message, "transferId");
  if (transfer_id.empty()) return;
  // "downloading" goes out before the worker starts; if starting throws, "failed" follows it.
  send_file_transfer_status(transfer_id, "downloading");
  try {
    // The message is captured by copy, so the worker does not depend on the caller's argument.
    file_transfers_.start([this, message] {
      set_thread_name("agent::file");
      receive_file_transfer(message);
    });
  } catch (const std::exception& e) {
    log_line(std::string("file transfer failed: ") + e.what());
    send_file_transfer_status(transfer_id, "failed", "", 0, e.what());
  }
}

void DesktopAgent::receive_file_transfer(const nlohmann::json& message) {
  const std::string transfer_id = text_field(message, "transferId");
  // Declared outside the try so that the reservation lasts until this function returns, after the
  // status is sent.
  ReservedFilePath target;
  fs::path temp;
  bool temp_created = false;
  std::string saved_path;
  std::string error;
  const DeviceNames device_names =
      platform_.reserves_device_file_names() ? DeviceNames::reserved : DeviceNames::none;
  try {
    const std::string suggested = text_field(message, "fileName");
    const std::string name =
        safe_file_name(suggested.empty() ? "file.bin" : suggested, device_names);
    const std::int64_t size = transfer_size(message);
    const std::string sha256 = ascii_lower(text_field(message, "sha256"));
    const std::string url = text_field(message, "url");

    // Every announced value is checked before anything on disk is touched.
    if (size <= 0) throw std::runtime_error("empty file");
    if (size > MAX_FILE_TRANSFER_BYTES) throw std::runtime_error("file too large");
    if (!is_sha256_hex(sha256)) throw std::runtime_error("bad sha256");
    if (!is_allowed_file_url(url)) throw std::runtime_error(FILE_URL_REFUSED);

    const fs::path folder = file_receive_dir();
    fs::create_directories(folder);
    target = ReservedFilePath::choose(folder, name, device_names);
    temp = target.temporary_path();

    DownloadRequest request;
    request.url = url;
    request.into = temp;
    // One byte beyond `size` stops the download with an error; a shorter body comes back without
    // one and fails the size comparison below.
    request.max_bytes = size;
    request.timeout_s = timings_.download_timeout_s;
    request.ca_file = settings_.ca_file;
    request.ca_dir = settings_.ca_dir;
    request.user_agent = std::string("ORVI-Farsee-Agent/") + AGENT_VERSION;
    request.cancelled = &file_transfers_.cancelled();
    const DownloadResult got = download_file(request);
    // Taken before the error check, so the cleanup below knows whether the temporary file is this
    // transfer's.
    temp_created = got.created;
    if (!got.error.empty()) throw std::runtime_error(got.error);
    if (got.bytes != size) {
      throw std::runtime_error("file size mismatch expected=" + std::to_string(size) +
                               " actual=" + std::to_string(got.bytes));
    }
    if (got.sha256 != sha256) throw std::runtime_error("file sha256 mismatch");

    fs::rename(temp, target.path());
    // After the rename the temporary name no longer exists, so a later failure must not try to
    // remove it.
    temp_created = false;
    saved_path = path_utf8(target.path());
    log_line("file saved " + saved_path);

    nlohmann::ordered_json marker;
    marker["path"] = saved_path;
    marker["fileName"] = path_utf8(target.path().filename());
    marker["bytes"] = got.bytes;
    // Invalid UTF-8 in the path is replaced instead of making dump throw.
    write_line(FILE_RECEIVED_MARKER +
               marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    send_file_transfer_status(transfer_id, "saved", saved_path, got.bytes);
    return;
  } catch (const std::exception& e) {
    error = e.what();
  }

  // Only the file this transfer made is its to remove; one it found in place stays.
  if (temp_created) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  log_line("file transfer failed: " + error);
  // saved_path is empty unless the failure came after the rename, for example while writing the
  // marker.
  send_file_transfer_status(transfer_id, "failed", saved_path, 0, error);
}

}  // namespace orvi
