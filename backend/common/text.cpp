/*
 * Trims UTF-8 text by narrowing a view from both ends, so nothing is copied and the result points
 * into the caller's buffer. One recogniser of white-space characters serves both ends.
 */
#include "common/text.h"

#include <cstdint>

namespace lumen::common {
namespace {

// Width of the White_Space character starting at `i` (in `text`), or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t left = text.size() - i;
  const unsigned char b0 = byte(i);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (left >= 2 && b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (left >= 3 && (b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3)) {
    const unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const std::uint32_t cp = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      return 3;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t width = space_at(text, 0);
    if (width == 0) break;
    text.remove_prefix(width);
  }
  while (!text.empty()) {
    std::size_t width = 0;
    // The last character's width is unknown, so suffixes of one to three bytes are tried. The
    // match must span the whole suffix: for E3 80 80 (U+3000), widths 1 and 2 start on a
    // continuation byte and give 0, then width 3 matches.
    for (std::size_t w = 1; w <= 3 && w <= text.size(); ++w) {
      if (space_at(text, text.size() - w) == w) {
        width = w;
        break;
      }
    }
    if (width == 0) break;
    text.remove_suffix(width);
  }
  return text;
}

}  // namespace lumen::common
