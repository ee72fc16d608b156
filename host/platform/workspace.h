#pragma once
// Opening received files and their folder with the system's own handlers. One implementation
// per OS: macOS runs `open` (and `open -R` to reveal) as argument vectors, never through a
// shell, and always with absolute paths so that no name reads as an option; Linux asks Qt's desktop
// services. Main thread; nothing is reported back.

#include <filesystem>
#include <memory>

namespace orvi::host {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // A folder, in the file manager.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // A received file, with its default application. The file came from a stranger: on macOS it
  // is quarantined first, so the system checks it as it checks any download.
  virtual void open_file(const std::filesystem::path& file) = 0;
  // The file manager, with that one file selected where the system can.
  virtual void reveal_file(const std::filesystem::path& file) = 0;
};

std::unique_ptr<Workspace> make_system_workspace();

}  // namespace orvi::host
