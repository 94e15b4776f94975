// The basic URL parser and serializer of the WHATWG URL Standard, written as the state machine that standard
// describes so that each state can be checked against it line by line. The parser works on UTF-8 bytes: every
// decision it takes is about an ASCII character, and every non-ASCII code point is percent-encoded byte by
// byte wherever it lands, so decoding to code points would buy nothing.
#include "common/url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/url_internal.h"

namespace lumen::common {

namespace url_internal {

namespace {

constexpr uint8_t bits(EncodeSet set) {
  return static_cast<uint8_t>(set);
}

constexpr std::array<uint8_t, 128> make_encode_table() {
  std::array<uint8_t, 128> table{};
  auto add = [&table](std::string_view chars, uint8_t sets) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr uint8_t kFragment = bits(EncodeSet::kFragment);
  constexpr uint8_t kQuery = bits(EncodeSet::kQuery);
  constexpr uint8_t kSpecialQuery = bits(EncodeSet::kSpecialQuery);
  constexpr uint8_t kPath = bits(EncodeSet::kPath);
  constexpr uint8_t kUserinfo = bits(EncodeSet::kUserinfo);
  constexpr uint8_t kAll =
      bits(EncodeSet::kC0Control) | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;
  // C0 controls and DEL are in every set.
  for (int c = 0; c < 0x20; ++c) table[c] = kAll;
  table[0x7F] = kAll;
  // The sets nest: userinfo ⊃ path ⊃ query, special-query ⊃ query; the fragment set stands apart.
  add(" \"<>", kFragment | kQuery | kSpecialQuery | kPath | kUserinfo);
  add("#", kQuery | kSpecialQuery | kPath | kUserinfo);
  add("'", kSpecialQuery);
  add("`", kFragment | kPath | kUserinfo);
  add("?^{}", kPath | kUserinfo);
  add("/:;=@[\\]|", kUserinfo);
  return table;
}

constexpr std::array<uint8_t, 128> kEncodeTable = make_encode_table();

struct Utf8Step {
  size_t length;  // bytes consumed
  bool valid;     // false: those bytes are one maximal ill-formed subsequence
};

// One step of the WHATWG Encoding Standard's UTF-8 decoder, which decides how many U+FFFD an ill-formed
// sequence turns into (one per maximal ill-formed subsequence).
Utf8Step utf8_step(std::string_view in, size_t i) {
  const auto lead = static_cast<unsigned char>(in[i]);
  if (lead < 0x80) return {1, true};
  size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k <= needed; ++k) {
    if (i + k >= in.size()) return {k, false};
    const auto byte = static_cast<unsigned char>(in[i + k]);
    // The offending byte is not consumed: it may start the next sequence.
    if (byte < lower || byte > upper) return {k, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {needed + 1, true};
}

}  // namespace

void percent_encode(std::string& out, char ch, EncodeSet set) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(ch);
  if (c < 0x80 && (kEncodeTable[c] & bits(set)) == 0) {
    out.push_back(ch);
    return;
  }
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && (kEncodeTable[c] & bits(set)) == 0) continue;
    out.append(text, copied, i - copied);
    percent_encode(out, text[i], set);
    copied = i + 1;
  }
  out.append(text, copied);
}

void replace_invalid_utf8(std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text, i);
    if (!step.valid) break;
    i += step.length;
  }
  if (i >= text.size()) return;
  std::string out(text, 0, i);
  while (i < text.size()) {
    const Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      out.append(text, i, step.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  text = std::move(out);
}

}  // namespace url_internal

namespace {

using url_internal::EncodeSet;
using url_internal::equals_ascii_ignore_case;
using url_internal::is_ascii_alpha;
using url_internal::is_ascii_digit;
using url_internal::percent_encode;
using url_internal::to_ascii_lower;

constexpr int kEof = -1;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A Windows drive letter is an ASCII letter followed by ':' or '|'; the normalised form has ':' only.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ascii_ignore_case(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_ignore_case(s, ".%2e") || equals_ascii_ignore_case(s, "%2e.") ||
         equals_ascii_ignore_case(s, "%2e%2e");
}

// The path is kept serialised ("/seg/seg"), which is what callers read; a segment never holds a literal '/',
// so the list operations the parser needs map onto the string directly.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

size_t segment_count(std::string_view path) {
  size_t count = 0;
  for (char c : path) count += c == '/';
  return count;
}

void shorten_path(Url& url) {
  // A file URL never loses its drive letter: "file:///C:/.." stays at "C:".
  if (url.scheme == "file" && segment_count(url.path) == 1 &&
      is_normalized_windows_drive_letter(first_segment(url.path))) {
    return;
  }
  const size_t last = url.path.rfind('/');
  if (last != std::string::npos) url.path.erase(last);
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline anywhere. Browsers also
// turn the input into scalar values first, so ill-formed UTF-8 becomes U+FFFD. Most input needs none of this
// and is parsed in place; `storage` holds the cleaned copy when one is needed.
std::string_view preprocess(std::string_view input, std::string& storage) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  input = input.substr(begin, end - begin);
  bool clean = true;
  for (char c : input)
    clean = clean && c != '\t' && c != '\n' && c != '\r' && static_cast<unsigned char>(c) < 0x80;
  if (clean) return input;
  storage.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  }
  url_internal::replace_invalid_utf8(storage);
  return storage;
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  std::optional<Url> run();

 private:
  int at(ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(in_[static_cast<size_t>(i)]) : kEof;
  }
  ptrdiff_t size() const { return static_cast<ptrdiff_t>(in_.size()); }
  std::string_view remaining() const {
    return p_ + 1 < size() ? in_.substr(static_cast<size_t>(p_ + 1)) : std::string_view();
  }
  std::string_view from_pointer() const {
    return p_ < size() ? in_.substr(static_cast<size_t>(p_)) : std::string_view();
  }
  bool special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  // '\' counts as '/' in special URLs.
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  // Where the path, query or authority that starts here ends.
  bool ends_component(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  // The first position at or after the pointer where `stop` holds for the byte, or the end of the input.
  // States that only copy or encode ordinary characters take the whole run at once.
  template <typename Stop>
  ptrdiff_t find_from_pointer(Stop stop) const {
    ptrdiff_t i = p_;
    while (i < size() && !stop(static_cast<unsigned char>(in_[static_cast<size_t>(i)]))) ++i;
    return i;
  }
  std::string_view from_pointer_to(ptrdiff_t end) const {
    return in_.substr(static_cast<size_t>(p_), static_cast<size_t>(end - p_));
  }

  // One per state that needs more than a few lines; those returning bool return false when the input is
  // not a URL.
  bool scheme_state(int c);
  bool no_scheme_state(int c);
  void relative_state(int c);
  bool authority_state(int c);
  bool host_state(int c);
  bool port_state(int c);
  void file_state(int c);
  void file_slash_state(int c);
  bool file_host_state(int c);
  void path_start_state(int c);
  void path_state(int c);
  void opaque_path_state(int c);
  void query_state(int c);

  std::string_view in_;
  const Url* base_;
  Url url_;
  bool special_ = false;
  State state_ = State::kSchemeStart;
  ptrdiff_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::optional<Url> Parser::run() {
  for (;; ++p_) {
    const int c = at(p_);
    bool ok = true;
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(to_ascii_lower(static_cast<char>(c)));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --p_;
        }
        break;
      case State::kScheme:
        ok = scheme_state(c);
        break;
      case State::kNoScheme:
        ok = no_scheme_state(c);
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::kRelative;
          --p_;
        }
        break;
      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p_;
        }
        break;
      case State::kRelative:
        relative_state(c);
        break;
      case State::kRelativeSlash:
        if (is_slash(c)) {
          state_ = special() ? State::kSpecialAuthorityIgnoreSlashes : State::kAuthority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state_ = State::kPath;
          --p_;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p_;
        }
        break;
      case State::kAuthority:
        ok = authority_state(c);
        break;
      case State::kHost:
        ok = host_state(c);
        break;
      case State::kPort:
        ok = port_state(c);
        break;
      case State::kFile:
        file_state(c);
        break;
      case State::kFileSlash:
        file_slash_state(c);
        break;
      case State::kFileHost:
        ok = file_host_state(c);
        break;
      case State::kPathStart:
        path_start_state(c);
        break;
      case State::kPath:
        path_state(c);
        break;
      case State::kOpaquePath:
        opaque_path_state(c);
        break;
      case State::kQuery:
        query_state(c);
        break;
      case State::kFragment:
        if (c != kEof) {
          percent_encode(*url_.fragment, in_.substr(static_cast<size_t>(p_)), EncodeSet::kFragment);
          p_ = size() - 1;
        }
        break;
    }
    if (!ok) return std::nullopt;
    if (p_ >= size()) break;
  }
  return std::move(url_);
}

bool Parser::scheme_state(int c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(to_ascii_lower(static_cast<char>(c)));
    return true;
  }
  if (c != ':') {
    // Not a scheme after all: start over from the first character as a relative reference.
    buffer_.clear();
    state_ = State::kNoScheme;
    p_ = -1;
    return true;
  }
  set_scheme(std::move(buffer_));
  buffer_.clear();
  if (url_.scheme == "file") {
    state_ = State::kFile;
  } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
    state_ = State::kSpecialRelativeOrAuthority;
  } else if (special()) {
    state_ = State::kSpecialAuthoritySlashes;
  } else if (remaining().starts_with('/')) {
    state_ = State::kPathOrAuthority;
    ++p_;
  } else {
    url_.opaque_path = true;
    state_ = State::kOpaquePath;
  }
  return true;
}

bool Parser::no_scheme_state(int c) {
  if (base_ == nullptr || (base_->opaque_path && c != '#')) return false;
  if (base_->opaque_path) {
    set_scheme(base_->scheme);
    url_.path = base_->path;
    url_.opaque_path = true;
    url_.query = base_->query;
    url_.fragment.emplace();
    state_ = State::kFragment;
  } else {
    state_ = base_->scheme == "file" ? State::kFile : State::kRelative;
    --p_;
  }
  return true;
}

void Parser::relative_state(int c) {
  set_scheme(base_->scheme);
  if (is_slash(c)) {
    state_ = State::kRelativeSlash;
    return;
  }
  url_.username = base_->username;
  url_.password = base_->password;
  url_.host = base_->host;
  url_.port = base_->port;
  url_.path = base_->path;
  url_.query = base_->query;
  if (c == '?') {
    url_.query.emplace();
    state_ = State::kQuery;
  } else if (c == '#') {
    url_.fragment.emplace();
    state_ = State::kFragment;
  } else if (c != kEof) {
    url_.query.reset();
    shorten_path(url_);
    state_ = State::kPath;
    --p_;
  }
}

bool Parser::authority_state(int c) {
  if (c == '@') {
    // A second '@' means the first belonged to the user name or password.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char ch : buffer_) {
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(password_token_seen_ ? url_.password : url_.username, ch, EncodeSet::kUserinfo);
    }
    buffer_.clear();
    return true;
  }
  if (ends_component(c)) {
    if (at_sign_seen_ && buffer_.empty()) return false;
    p_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::kHost;
    return true;
  }
  const ptrdiff_t end = find_from_pointer([this](int ch) { return ch == '@' || ends_component(ch); });
  buffer_.append(from_pointer_to(end));
  p_ = end - 1;
  return true;
}

bool Parser::host_state(int c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return false;
    auto host = parse_url_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::kPort;
    return true;
  }
  if (ends_component(c)) {
    --p_;
    if (special() && buffer_.empty()) return false;
    auto host = parse_url_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::kPathStart;
    return true;
  }
  // A ':' inside brackets belongs to an IPv6 address, not to the port.
  const ptrdiff_t end = find_from_pointer([this](int ch) {
    if (ch == ':' && !inside_brackets_) return true;
    if (ch == '[') inside_brackets_ = true;
    if (ch == ']') inside_brackets_ = false;
    return ends_component(ch);
  });
  buffer_.append(from_pointer_to(end));
  p_ = end - 1;
  return true;
}

bool Parser::port_state(int c) {
  if (is_ascii_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
    return true;
  }
  if (ends_component(c)) {
    if (!buffer_.empty()) {
      uint32_t port = 0;
      for (char digit : buffer_) {
        port = port * 10 + static_cast<uint32_t>(digit - '0');
        if (port > 65535) return false;
      }
      const auto default_for_scheme = default_port(url_.scheme);
      if (default_for_scheme && *default_for_scheme == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --p_;
    return true;
  }
  return false;
}

void Parser::file_state(int c) {
  set_scheme("file");
  url_.host.emplace();
  if (c == '/' || c == '\\') {
    state_ = State::kFileSlash;
    return;
  }
  if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      url_.query.reset();
      // A drive letter starts a fresh absolute path rather than resolving against the base's directory.
      if (!starts_with_windows_drive_letter(from_pointer())) {
        shorten_path(url_);
      } else {
        url_.path.clear();
      }
      state_ = State::kPath;
      --p_;
    }
    return;
  }
  state_ = State::kPath;
  --p_;
}

void Parser::file_slash_state(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::kFileHost;
    return;
  }
  if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    // "/foo" against "file:///C:/bar" stays on drive C:.
    const std::string_view base_drive = first_segment(base_->path);
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
        is_normalized_windows_drive_letter(base_drive)) {
      url_.path.push_back('/');
      url_.path.append(base_drive);
    }
  }
  state_ = State::kPath;
  --p_;
}

bool Parser::file_host_state(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_.push_back(static_cast<char>(c));
    return true;
  }
  --p_;
  if (is_windows_drive_letter(buffer_)) {
    // "file://C:/x" is a drive letter, not a host; the buffer is kept and becomes the first segment.
    state_ = State::kPath;
    return true;
  }
  if (buffer_.empty()) {
    url_.host.emplace();
    state_ = State::kPathStart;
    return true;
  }
  auto host = parse_url_host(buffer_, !special());
  if (!host) return false;
  if (*host == "localhost") host->clear();
  url_.host = std::move(*host);
  buffer_.clear();
  state_ = State::kPathStart;
  return true;
}

void Parser::path_start_state(int c) {
  if (special()) {
    state_ = State::kPath;
    if (c != '/' && c != '\\') --p_;
  } else if (c == '?') {
    url_.query.emplace();
    state_ = State::kQuery;
  } else if (c == '#') {
    url_.fragment.emplace();
    state_ = State::kFragment;
  } else if (c != kEof) {
    state_ = State::kPath;
    if (c != '/') --p_;
  }
}

void Parser::path_state(int c) {
  if (!ends_component(c)) {
    const ptrdiff_t end = find_from_pointer([this](int ch) { return ends_component(ch); });
    percent_encode(buffer_, from_pointer_to(end), EncodeSet::kPath);
    p_ = end - 1;
    return;
  }
  const bool at_slash = is_slash(c);
  if (is_double_dot_segment(buffer_)) {
    shorten_path(url_);
    // "/a/.." ends in a directory: keep the trailing slash.
    if (!at_slash) url_.path.push_back('/');
  } else if (is_single_dot_segment(buffer_)) {
    if (!at_slash) url_.path.push_back('/');
  } else {
    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
    url_.path.push_back('/');
    url_.path.append(buffer_);
  }
  buffer_.clear();
  if (c == '?') {
    url_.query.emplace();
    state_ = State::kQuery;
  } else if (c == '#') {
    url_.fragment.emplace();
    state_ = State::kFragment;
  }
}

void Parser::opaque_path_state(int c) {
  if (c == '?') {
    url_.query.emplace();
    state_ = State::kQuery;
  } else if (c == '#') {
    url_.fragment.emplace();
    state_ = State::kFragment;
  } else if (c != kEof) {
    const ptrdiff_t end = find_from_pointer([](int ch) { return ch == '?' || ch == '#'; });
    std::string_view run = from_pointer_to(end);
    // A space right before the query or fragment is encoded so that it survives serialising and reparsing
    // (a trailing space would otherwise be stripped).
    const bool protect_space = end < size() && run.ends_with(' ');
    if (protect_space) run.remove_suffix(1);
    percent_encode(url_.path, run, EncodeSet::kC0Control);
    if (protect_space) url_.path.append("%20");
    p_ = end - 1;
  }
}

void Parser::query_state(int c) {
  if (c == kEof) return;
  const ptrdiff_t end = find_from_pointer([](int ch) { return ch == '#'; });
  percent_encode(*url_.query, from_pointer_to(end), special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  p_ = end;
  if (end < size()) {
    url_.fragment.emplace();
    state_ = State::kFragment;
  }
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + (host ? host->size() : 0) + path.size() + (query ? query->size() + 1 : 0) +
              (fragment ? fragment->size() + 1 : 0) + username.size() + password.size() + 16);
  out.append(scheme);
  out.push_back(':');
  if (host) {
    out.append("//");
    if (has_credentials()) {
      out.append(username);
      if (!password.empty()) {
        out.push_back(':');
        out.append(password);
      }
      out.push_back('@');
    }
    out.append(*host);
    if (port) {
      out.push_back(':');
      out.append(std::to_string(*port));
    }
  } else if (!opaque_path && path.starts_with("//")) {
    // Without a host, a path starting with an empty segment would read back as "//host"; "/." keeps it a
    // path.
    out.append("/.");
  }
  out.append(path);
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

std::string Url::host_port() const {
  std::string out = host.value_or(std::string());
  if (port) out.append(":").append(std::to_string(*port));
  return out;
}

std::string Url::search() const {
  return query && !query->empty() ? "?" + *query : std::string();
}

std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL made from a web page carries that page's URL as its path.
    const auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme;
    out.append("://").append(host_port());
    return out;
  }
  return "null";
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  std::string storage;
  return Parser(preprocess(input, storage), base).run();
}

}  // namespace lumen::common
