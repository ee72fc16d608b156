#pragma once
// Names and sources of received files. A controller suggests the file name and the relay names
// the URL; neither is trusted. Names are made safe to create in the receive folder, made unique
// there, and reserved while a transfer runs so that parallel transfers never share a file.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/platform/utf8.h"

namespace orvi {

// Whether names such as CON and NUL open a device instead of a file (they do on Windows).
enum class DeviceNames { none, reserved };

// The suggested name reduced to one harmless component: last path component only (either
// slash), control characters and "<>:"/\|?* runs turned into "_", dots and spaces trimmed,
// "file.bin" when nothing is left. With DeviceNames::reserved a device name (CON, NUL, COM1,
// LPT1, ... also with an extension) gets a "_" prefix, since opening such a name opens the
// device instead of a file.
std::string safe_file_name(std::string_view suggested, DeviceNames device_names);

// A download is written to the target's name with this appended, then renamed.
inline constexpr std::string_view TEMPORARY_FILE_SUFFIX = ".download";
std::filesystem::path temporary_file_path(const std::filesystem::path& target);

// A path in `folder` for the safe form of `name` such that neither it nor its temporary name
// exists yet: the name itself, else "stem (n).ext" for n = 1..999, else "<seconds since
// 1970>-name" untested. `taken` marks further names as used (the reservations of running
// transfers); it is asked about both names as well.
std::filesystem::path unique_file_path(
    const std::filesystem::path& folder, std::string_view name, DeviceNames device_names,
    const std::function<bool(const std::filesystem::path&)>& taken = nullptr);

// A target path and its temporary path, chosen for one transfer and held until this object is
// destroyed. Choosing and reserving happen under one process-wide lock, so two transfers of the
// same name that arrive together end up side by side instead of in one file, and a transfer of
// "a.txt.download" never writes into the temporary file of a running "a.txt".
class ReservedFilePath {
 public:
  ReservedFilePath() = default;
  ~ReservedFilePath();
  ReservedFilePath(ReservedFilePath&& other) noexcept;
  ReservedFilePath& operator=(ReservedFilePath&& other) noexcept;
  ReservedFilePath(const ReservedFilePath&) = delete;
  ReservedFilePath& operator=(const ReservedFilePath&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& temporary_path() const { return temporary_path_; }

  static ReservedFilePath choose(const std::filesystem::path& folder, std::string_view name,
                                 DeviceNames device_names);

 private:
  void release();
  std::filesystem::path path_;
  std::filesystem::path temporary_path_;
};

// Whether a file may be downloaded from `url`: https with any host, or http only for exactly
// 127.0.0.1, ::1 or localhost. Scheme case does not matter. Stricter than the relay address
// rule on purpose: a pushed file may come from nowhere else on the machine or the network.
bool is_allowed_file_url(std::string_view url);

}  // namespace orvi
