#include "platform/crash_dumps.h"

#include <windows.h>

#include <filesystem>
#include <vector>

// From wer.dll (werapi.h); mingw-w64's werapi.h does not compile on its own, so the one function is declared
// here.
extern "C" HRESULT WINAPI WerAddExcludedApplication(PCWSTR exe_name, BOOL all_users);

namespace lumen::platform {

std::expected<void, std::string> keep_out_of_crash_dumps() {
  // Windows Error Reporting writes the dumps (to report them, or locally where LocalDumps is configured);
  // excluding the executable keeps it from handling this program's crashes at all. The exclusion is the
  // user's own (no administrator needed) and names the executable, as the API requires.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::unexpected(std::string("The program's own name could not be read"));
    if (length < path.size()) break;
    path.resize(path.size() * 2);
  }
  const std::wstring name = std::filesystem::path(path.data()).filename().wstring();
  const HRESULT result = WerAddExcludedApplication(name.c_str(), FALSE);
  if (FAILED(result))
    return std::unexpected("Crash reports could not be turned off (" + std::to_string(result) + ")");
  // And no dialog offering to send a report either.
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  return {};
}

}  // namespace lumen::platform
