// Helpers shared by the URL parser's state machine (url.cpp) and its host parser (url_host.cpp). Not for use
// outside those two files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumen::common::url_internal {

// The percent-encode sets of the WHATWG URL Standard. Every byte of a non-ASCII code point is in every set.
enum class EncodeSet : uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

// Appends `c` to `out`, as "%XX" when it is in `set`.
void percent_encode(std::string& out, char c, EncodeSet set);

// Replaces each ill-formed UTF-8 sequence with U+FFFD, as browsers do when they turn bytes into a string;
// leaves `text` untouched (and unallocated) when it is already well formed.
void replace_invalid_utf8(std::string& text);

// UTS #46 ToASCII of one label (or several, when it holds a non-ASCII full stop such as U+3002), as browsers
// apply it to URL hosts: non-transitional, no hyphen or DNS length checks. `in_bidi_domain` says the whole
// name may hold right-to-left text; `has_deviation` that the label holds one of the four code points
// transitional processing maps differently. Nullopt when the label is not a valid IDNA name. One
// implementation per platform (libidn2 on Linux, the system's IdnToAscii on Windows), chosen by the build.
std::optional<std::string> idna_label_to_ascii(const std::string& label, bool in_bidi_domain,
                                               bool has_deviation);

inline bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
inline char to_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hex digit, or -1.
inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace lumen::common::url_internal
