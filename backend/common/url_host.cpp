// The host parser of the WHATWG URL Standard: IPv6 and IPv4 addresses, opaque hosts of non-special schemes,
// and domains, which go through UTS #46 ToASCII (the platform's IDNA converter, url_internal.h) unless they
// are plain ASCII.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/url.h"
#include "common/url_internal.h"

namespace lumen::common {

namespace {

using url_internal::EncodeSet;
using url_internal::equals_ascii_ignore_case;
using url_internal::hex_value;
using url_internal::is_ascii_digit;
using url_internal::percent_encode;
using url_internal::replace_invalid_utf8;
using url_internal::to_ascii_lower;

constexpr int kEof = -1;

constexpr uint8_t kForbiddenHost = 1;    // may appear in no host
constexpr uint8_t kForbiddenDomain = 2;  // may appear in no domain (a superset)

constexpr std::array<uint8_t, 128> make_forbidden_table() {
  std::array<uint8_t, 128> table{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    table[static_cast<unsigned char>(c)] = kForbiddenHost | kForbiddenDomain;
  }
  for (int c = 0; c < 0x20; ++c) table[c] |= kForbiddenDomain;
  table['%'] |= kForbiddenDomain;
  table[0x7F] |= kForbiddenDomain;
  return table;
}

constexpr std::array<uint8_t, 128> kForbidden = make_forbidden_table();

bool is_forbidden_host_code_point(unsigned char c) {
  return c < 0x80 && (kForbidden[c] & kForbiddenHost);
}
bool is_forbidden_domain_code_point(unsigned char c) {
  return c < 0x80 && (kForbidden[c] & kForbiddenDomain);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    percent_encode(out, c, EncodeSet::kC0Control);
  }
  return out;
}

// An IPv4 part: decimal, "0x" hex or "0" octal. Values past 2^32 are clamped: they fail later either way, and
// clamping keeps a long run of digits from overflowing.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr uint64_t kClamp = uint64_t{1} << 40;
  uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > kClamp) value = kClamp;
  }
  return value;
}

// A domain whose last label looks numeric must be an IPv4 address: "1.2.3.4", "0x7f.1", but also "foo.09",
// which then fails instead of being looked up as a name.
bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (s.ends_with('.') && s.size() > 1) s.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier parts left: "1.65536" is 1.1.0.0.
  const uint64_t last = numbers[count - 1];
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t address = last;
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((address >> shift) & 0xFF));
    if (shift != 0) out.push_back('.');
  }
  return out;
}

using Ipv6Address = std::array<uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view in) {
  Ipv6Address address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&in](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces: "::ffff:1.2.3.4".
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const auto digit = static_cast<uint32_t>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            *ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; the gap reads as zeros.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // "::" replaces the first longest run of two or more zero pieces.
  std::optional<size_t> compress;
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    char hex[8];
    const char* const digits = "0123456789abcdef";
    size_t n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (address[i] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        hex[n++] = digits[nibble];
        started = true;
      }
    }
    out.append(hex, n);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// U+00DF ß, U+03C2 ς, U+200C ZWNJ and U+200D ZWJ: the only code points that transitional and non-transitional
// UTS #46 processing treat differently.
bool has_deviation_character(std::string_view domain) {
  return domain.find("\xC3\x9F") != std::string_view::npos ||
         domain.find("\xCF\x82") != std::string_view::npos ||
         domain.find("\xE2\x80\x8C") != std::string_view::npos ||
         domain.find("\xE2\x80\x8D") != std::string_view::npos;
}

// True when `text` has a code point from a right-to-left block (Hebrew, Arabic and their neighbours, their
// presentation forms, and the historic right-to-left scripts): a superset of the names UTS #46 checks against
// the bidi rule. `text` is well-formed UTF-8.
bool may_be_bidi_domain(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    uint32_t cp = lead & (0x7F >> length);
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) ||
        (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF)) {
      return true;
    }
    i += length;
  }
  return false;
}

// UTS #46 ToASCII as browsers apply it to URL hosts (non-transitional, no hyphen or length checks). A name
// that is all ASCII is only lower-cased, even where a label looks like punycode; that is also what keeps
// common hosts away from the IDNA converter.
std::optional<std::string> domain_to_ascii(std::string domain) {
  bool ascii = true;
  for (char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    // IDNA leaves ASCII alone apart from case, so a forbidden ASCII character fails whatever else is there.
    if (is_forbidden_domain_code_point(byte)) return std::nullopt;
    ascii = ascii && byte < 0x80;
  }
  if (ascii) {
    if (domain.empty()) return std::nullopt;
    for (char& c : domain) c = to_ascii_lower(c);
    return domain;
  }
  // Label by label, so that the converter's DNS length limits (which browsers do not apply) only ever see one
  // label, and plain ASCII labels beside an internationalised one are simply lower-cased.
  const bool bidi = may_be_bidi_domain(domain);
  std::string result;
  result.reserve(domain.size() + 16);
  std::string label;
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    label.assign(domain, start, dot == std::string::npos ? std::string::npos : dot - start);
    bool plain = label.size() < 4 || !equals_ascii_ignore_case(std::string_view(label).substr(0, 4), "xn--");
    for (char c : label) plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain) {
      for (char c : label) result.push_back(to_ascii_lower(c));
    } else {
      const auto converted = url_internal::idna_label_to_ascii(label, bidi, has_deviation_character(label));
      if (!converted) return std::nullopt;
      result.append(*converted);
    }
    if (dot == std::string::npos) break;
    result.push_back('.');
    start = dot + 1;
  }
  // Mapping can produce ASCII that was not typed, such as U+FF05 FULLWIDTH PERCENT SIGN becoming '%'.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<std::string> parse_url_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-decoding can leave bytes that are not UTF-8; they become U+FFFD, which IDNA then rejects.
  std::string domain = percent_decode(input);
  replace_invalid_utf8(domain);
  auto ascii = domain_to_ascii(std::move(domain));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace lumen::common
