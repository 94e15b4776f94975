// The one place a Win32 error code becomes text. Every failure sentence built from a system error reads
// alike: what we were doing, a colon, then the system's own description.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/wide.h"

namespace lumen::platform::windows {

// The system's description of `code`, without its trailing full stop and line break; "Windows error N" when
// the system has none, and never a success text for 0. With `source`, that module's message table is asked
// first (WinHTTP keeps its own).
inline std::string system_message(DWORD code, HMODULE source = nullptr) {
  // A call that failed without setting the last error would otherwise read "The operation completed
  // successfully" (under Wine, "Success") as the reason for a failure.
  if (code == 0) return "Windows gave no reason";
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | (source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (length > 0 && text != nullptr) message.assign(text, length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "Windows error " + std::to_string(code);
  return narrow(message);
}

// "`context`: <the system's description of `code`>", with no full stop: the caller ends the sentence.
inline std::string windows_error(std::string_view context, DWORD code, HMODULE source = nullptr) {
  std::string sentence(context);
  sentence += ": ";
  sentence += system_message(code, source);
  return sentence;
}

}  // namespace lumen::platform::windows
