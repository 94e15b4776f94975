// Text at the Win32 boundary: the program's text is UTF-8, Windows' is UTF-16. Every call into a W function
// converts here; nothing goes through the ANSI code page.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/utf16.h"

namespace lumen::platform::windows {

inline std::wstring widen(std::string_view text) {
  const std::u16string wide = common::utf8_to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string narrow(std::wstring_view text) {
  return common::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The system's description of `error`, without the trailing full stop and line break.
inline std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (length > 0 && text != nullptr) message.assign(text, length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "Windows error " + std::to_string(error);
  return narrow(message);
}

}  // namespace lumen::platform::windows
