#include "platform/launcher.h"

#include <windows.h>

#include <vector>

#include "common/utf16.h"
#include "platform/windows/command_line.h"
#include "platform/windows/error.h"

namespace lumen::platform {
namespace {

class ShellLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    const std::u16string wide_url = common::utf8_to_utf16(url);
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::unexpected(std::string("Could not find the Windows folder."));
    const std::wstring program = std::wstring(system_dir) + L"\\rundll32.exe";
    // The address goes unchanged, as its own argument after the handler's name.
    std::wstring command = windows::command_line(
        program, {L"url.dll,FileProtocolHandler", std::wstring(wide_url.begin(), wide_url.end())});
    std::vector<wchar_t> buffer(command.begin(), command.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
      return std::unexpected(windows::windows_error("Could not open the link", GetLastError()) + ".");
    }
    // Not waited for: the browser takes over.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
  }
};

}  // namespace

std::unique_ptr<Launcher> make_system_launcher() {
  return std::make_unique<ShellLauncher>();
}

}  // namespace lumen::platform
namespace lumen::platform::windows {

std::wstring quote_argument(const std::wstring& arg) {
  // Quotes only where the parser needs them (an empty argument, or one with a space or tab): rundll32 hands
  // the rest of its command line to the handler as it stands, so an address without spaces must arrive bare.
  const bool quote = arg.empty() || arg.find_first_of(L" \t\n\v") != std::wstring::npos;
  std::wstring out;
  if (quote) out.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so they do not escape it.
  out.append(quote ? backslashes * 2 : backslashes, L'\\');
  if (quote) out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring line = quote_argument(program);
  for (const auto& argument : arguments) {
    line += L' ';
    line += quote_argument(argument);
  }
  return line;
}

}  // namespace lumen::platform::windows
