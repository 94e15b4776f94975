// Conversions between UTF-8 (the backend's text) and UTF-16 (Windows APIs, the page's length unit).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumen::common {

// Invalid UTF-8 sequences become U+FFFD, as a browser decodes them.
std::u16string utf8_to_utf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Number of UTF-16 code units `text` (UTF-8) takes, counting invalid sequences as one U+FFFD each.
size_t utf16_length(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace lumen::common
