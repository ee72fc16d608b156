#pragma once
// Where received files live: the agent saves them there, the host app lists that folder.

#include <filesystem>

namespace orvi {

// Downloads/ORVI-Farsee in `home`.
std::filesystem::path receive_folder(const std::filesystem::path& home);

}  // namespace orvi
