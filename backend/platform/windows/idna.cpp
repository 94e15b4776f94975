// IDNA through Windows' own converter (normaliz.dll's IdnToAscii, in kernel32 since Windows 8). Windows 8 and
// later map with UTS #46 and convert non-transitionally, as browsers do; what it checks beyond that
// (IDNA2008's narrower repertoire) makes it reject a few exotic names a browser would accept, never accept
// one a browser refuses.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>

#include "common/url_internal.h"
#include "common/utf16.h"

namespace lumen::common::url_internal {

std::optional<std::string> idna_label_to_ascii(const std::string& label, bool, bool) {
  const std::u16string wide = utf8_to_utf16(label);
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const auto* in = reinterpret_cast<const wchar_t*>(wide.data());
  const int in_length = static_cast<int>(wide.size());
  const int length = IdnToAscii(0, in, in_length, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(length), L'\0');
  if (IdnToAscii(0, in, in_length, out.data(), length) != length) return std::nullopt;
  std::string result;
  result.reserve(out.size());
  for (wchar_t c : out) {
    if (c >= 0x80) return std::nullopt;  // ToASCII answers ASCII or fails
    result.push_back(to_ascii_lower(static_cast<char>(c)));
  }
  return result;
}

}  // namespace lumen::common::url_internal
