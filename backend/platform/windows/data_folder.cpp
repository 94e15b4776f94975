#include "platform/data_folder.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>
// clang-format on

#include "common/app_identifier.h"

namespace lumen::platform {

std::expected<std::filesystem::path, std::string> default_data_folder() {
  // The roaming folder follows the student between school machines with a roaming profile.
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) CoTaskMemFree(path);
    return std::unexpected(
        std::string("Could not find your application data folder to keep Lumen's data in."));
  }
  std::filesystem::path folder(path);
  CoTaskMemFree(path);
  return folder / common::kAppIdentifier;  // ASCII: the same in every code page
}

}  // namespace lumen::platform
