#pragma once
// Maps request targets to files of the web controller. The target is outside input: it is
// percent-decoded once, checked segment by segment, and the result must still lie inside the
// web root after symbolic links are resolved.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::relay {

// Decodes %XX escapes; nothing on a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The value of `key` in the query part of `target`, percent-decoded ("+" is a space).
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// The file under `root` that `target` names ("/" is index.html), or nothing when it does not
// exist, is not a regular file, or would leave the root.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         std::string_view target);

// Content-Type for a file name by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace orvi::relay
