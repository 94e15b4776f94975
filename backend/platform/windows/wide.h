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
  return common::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace lumen::platform::windows
