// The GTK file chooser, owned by the main window. Called from a worker; the dialog itself runs on the UI
// thread.
#pragma once

#include <gtk/gtk.h>

#include "platform/file_dialog.h"

namespace lumen::platform::linux_ {

class GtkFileDialog : public FileDialog {
 public:
  explicit GtkFileDialog(GtkWindow* parent) : parent_(parent) {}
  std::expected<std::vector<std::filesystem::path>, std::string> choose_files(
      const FileFilter& filter) override;

 private:
  GtkWindow* parent_;
};

}  // namespace lumen::platform::linux_
