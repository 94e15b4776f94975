// The system's file-open dialog (IFileOpenDialog), shown over the main window.
#pragma once

#include <windows.h>

#include "platform/file_dialog.h"

namespace lumen::platform::windows {

class Win32FileDialog : public FileDialog {
 public:
  explicit Win32FileDialog(HWND owner) : owner_(owner) {}
  std::expected<std::vector<std::filesystem::path>, std::string> choose_files(
      const FileFilter& filter) override;

 private:
  HWND owner_;
};

// The dialog's pattern for `filter`: "*.png;*.jpg;…" (Windows matches extensions in any letter case).
std::wstring filter_pattern(const FileFilter& filter);

}  // namespace lumen::platform::windows
