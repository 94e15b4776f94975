// Files the student attaches, picked in the file dialog or dropped on the window: each is checked by type and
// size, read whole and handed to the page as a file record {name, mime, data (Base64)}.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/commands.h"
#include "platform/file_dialog.h"

namespace lumen::kernel {
class Backend;
}  // namespace lumen::kernel

namespace lumen::features {

// The dialog's one filter.
platform::FileFilter schoolwork_filter();

// One file record as JSON text, or the sentence that says why the file cannot be attached.
std::expected<std::string, std::string> import_file(const std::filesystem::path& path);

// Imports `paths` in order; the first failure fails the whole list, so nothing is half attached.
std::expected<std::string, std::string> import_files(const std::vector<std::filesystem::path>& paths);

// Registers `choose_files` and `take_dropped`.
void register_attachment_commands(kernel::CommandTable& table);

}  // namespace lumen::features
