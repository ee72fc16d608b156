#include "common/receive_folder.h"

namespace orvi {

std::filesystem::path receive_folder(const std::filesystem::path& home) {
  return home / "Downloads" / "ORVI-Farsee";
}

}  // namespace orvi
