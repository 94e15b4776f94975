// The system's file-open dialog.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace lumen::platform {

struct FileFilter {
  std::string name;                     // e.g. "Schoolwork"
  std::vector<std::string> extensions;  // without dots
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Blocks the calling worker (never the event loop) until the student picks files or cancels (empty list).
  virtual std::expected<std::vector<std::filesystem::path>, std::string> choose_files(
      const FileFilter& filter) = 0;
};

}  // namespace lumen::platform
