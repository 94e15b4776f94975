// The per-user folder that holds the saved state files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace lumen::platform {

// The platform's per-user application-data folder joined with the application identifier: the roaming
// application-data folder on Windows, $XDG_DATA_HOME (or ~/.local/share) on Linux. Not created here.
std::expected<std::filesystem::path, std::string> default_data_folder();

}  // namespace lumen::platform
