#include "platform/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/app_identifier.h"

namespace lumen::platform {

std::expected<std::filesystem::path, std::string> default_data_folder() {
  // XDG base directories: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / common::kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') {
    return std::unexpected(std::string("Could not find your home folder to keep Lumen's data in."));
  }
  return std::filesystem::path(home) / ".local" / "share" / common::kAppIdentifier;
}

}  // namespace lumen::platform
