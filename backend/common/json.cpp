#include "common/json.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumen::common {
namespace {

// The iterative parser keeps its own stack on the heap: input nested a million levels deep fails or parses,
// but never overflows the thread's stack. Numbers reach the handler below as their text: RapidJSON's own
// full-precision reader (1.1.0) turns a zero written with many digits ("0.0000000000000000000000000") into an
// arbitrary tiny number, and a document must keep every number as it was written.
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// Whether a number whose value lies outside a double's range is too large (rather than too small): its
// decimal magnitude, from the digits before the point or the zeros after it plus the exponent, is positive.
bool too_large(const char* s, const char* end) {
  if (s != end && *s == '-') ++s;
  long magnitude = 0;
  bool seen_digit = false;
  for (; s != end && *s >= '0' && *s <= '9'; ++s) {
    if (*s != '0') seen_digit = true;
    if (seen_digit) ++magnitude;
  }
  if (s != end && *s == '.') {
    for (++s; s != end && *s >= '0' && *s <= '9'; ++s) {
      if (seen_digit) continue;
      if (*s == '0') {
        --magnitude;
      } else {
        seen_digit = true;
      }
    }
  }
  long exponent = 0;
  if (s != end && (*s == 'e' || *s == 'E')) {
    ++s;
    const bool negative = s != end && *s == '-';
    if (s != end && (*s == '-' || *s == '+')) ++s;
    for (; s != end && *s >= '0' && *s <= '9'; ++s) {
      exponent = std::min(exponent * 10 + (*s - '0'), LONG_MAX / 20);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// Builds the document from the reader's events, converting each number's text with std::from_chars (exact,
// shortest round trip): integers stay integers, other numbers become the nearest double.
class ExactNumbers {
 public:
  ExactNumbers(JsonDocument& doc, BigIntegers big) : doc_(doc), keep_big_(big == BigIntegers::Keep) {}
  // While set, a number is only checked, as it would be read, and adds nothing to the document.
  void set_discarding(bool discarding) { discarding_ = discarding; }
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        int64_t v = 0;
        if (auto r = std::from_chars(s, end, v); r.ec == std::errc() && r.ptr == end) {
          return discarding_ || doc_.Int64(v);
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(s, end, v); r.ec == std::errc() && r.ptr == end) {
          return discarding_ || doc_.Uint64(v);
        }
      }
      if (keep_big_) {
        if (discarding_) return true;
        std::string marked = kBigIntegerMark + std::string(s, end);
        return doc_.String(marked.data(), static_cast<rapidjson::SizeType>(marked.size()), true);
      }
    }
    double d = 0;
    const auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc() && r.ptr == end) return discarding_ || doc_.Double(d);
    // Out of range: too small rounds to zero as any JSON reader does; too large has no value and is refused.
    if (r.ec == std::errc::result_out_of_range && !too_large(s, end))
      return discarding_ || doc_.Double(*s == '-' ? -0.0 : 0.0);
    return false;
  }

 private:
  JsonDocument& doc_;
  bool keep_big_;
  bool discarding_ = false;
};

// Reads every event as ExactNumbers does (so the text is accepted or refused alike), but of a top-level
// object hands on only the members named in `keep`; any other top-level value is handed on whole.
class KeptMembers {
 public:
  KeptMembers(JsonDocument& doc, BigIntegers big, std::span<const std::string_view> keep)
      : inner_(doc), numbers_(doc, big), keep_(keep) {}
  bool Null() {
    return value([&] { return inner_.Null(); });
  }
  bool Bool(bool b) {
    return value([&] { return inner_.Bool(b); });
  }
  bool Int(int i) {
    return value([&] { return inner_.Int(i); });
  }
  bool Uint(unsigned u) {
    return value([&] { return inner_.Uint(u); });
  }
  bool Int64(int64_t i) {
    return value([&] { return inner_.Int64(i); });
  }
  bool Uint64(uint64_t u) {
    return value([&] { return inner_.Uint64(u); });
  }
  bool Double(double d) {
    return value([&] { return inner_.Double(d); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    numbers_.set_discarding(skipping_);
    const bool ok = numbers_.RawNumber(s, n, copy);
    return value([&] { return ok; });
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return value([&] { return inner_.String(s, n, copy); });
  }
  bool StartObject() {
    if (depth_++ == 0) root_object_ = true;
    return skipping_ || inner_.StartObject();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (root_object_ && depth_ == 1) {
      const std::string_view name(s, n);
      skipping_ = std::find(keep_.begin(), keep_.end(), name) == keep_.end();
      if (!skipping_) ++kept_;
    }
    return skipping_ || inner_.Key(s, n, copy);
  }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    if (root_object_ && depth_ == 0) return inner_.EndObject(kept_);
    return value([&] { return inner_.EndObject(members); });
  }
  bool StartArray() {
    ++depth_;
    return skipping_ || inner_.StartArray();
  }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return value([&] { return inner_.EndArray(elements); });
  }

 private:
  // A member's value ends with a scalar at the root object's level or with the container that began there.
  template <typename Emit>
  bool value(Emit emit) {
    const bool ok = skipping_ || emit();
    if (root_object_ && depth_ == 1) skipping_ = false;
    return ok;
  }
  JsonDocument& inner_;
  ExactNumbers numbers_;
  std::span<const std::string_view> keep_;
  int depth_ = 0;
  bool root_object_ = false;
  bool skipping_ = false;
  rapidjson::SizeType kept_ = 0;
};

template <unsigned Flags, typename Stream>
std::expected<void, std::string> read_document(Stream& stream, JsonDocument& doc,
                                               BigIntegers big = BigIntegers::AsDouble,
                                               std::optional<std::span<const std::string_view>> keep = {}) {
  rapidjson::ParseResult result;
  auto generate = [&stream, &result, big, keep](JsonDocument& target) {
    rapidjson::Reader reader;
    if (keep) {
      KeptMembers handler(target, big, *keep);
      result = reader.Parse<Flags>(stream, handler);
      return !result.IsError();
    }
    ExactNumbers handler(target, big);
    result = reader.Parse<Flags>(stream, handler);
    return !result.IsError();
  };
  doc.SetNull();
  doc.Populate(generate);
  if (!result.IsError()) return {};
  doc.SetNull();
  const char* reason = result.Code() == rapidjson::kParseErrorTermination
                           ? "Number too big to be stored in double."
                           : rapidjson::GetParseError_En(result.Code());
  return std::unexpected(std::string(reason) + " (at byte " + std::to_string(result.Offset()) + ")");
}

std::expected<void, std::string> refuse(std::string reason, size_t offset, JsonDocument& doc) {
  doc.SetNull();
  return std::unexpected(std::move(reason) + " (at byte " + std::to_string(offset) + ")");
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

bool member_less(const JsonValue::Member* a, const JsonValue::Member* b) {
  const size_t la = a->name.GetStringLength();
  const size_t lb = b->name.GetStringLength();
  const int c = std::memcmp(a->name.GetString(), b->name.GetString(), std::min(la, lb));
  return c != 0 ? c < 0 : la < lb;
}

void write_scalar(const JsonValue& v, Writer& w) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      w.Null();
      break;
    case rapidjson::kFalseType:
      w.Bool(false);
      break;
    case rapidjson::kTrueType:
      w.Bool(true);
      break;
    case rapidjson::kStringType:
      if (is_big_integer(v)) {
        w.RawValue(v.GetString() + 1, v.GetStringLength() - 1, rapidjson::kNumberType);
      } else {
        w.String(v.GetString(), v.GetStringLength());
      }
      break;
    case rapidjson::kNumberType:
      if (v.IsUint64()) {
        w.Uint64(v.GetUint64());
      } else if (v.IsInt64()) {
        w.Int64(v.GetInt64());
      } else {
        w.Double(v.GetDouble());
      }
      break;
    default:
      break;
  }
}

// One open array or object. Object members are sorted into a shared vector of member pointers; each open
// object owns the slice [base, base + count) of it, so a deep document costs one growing allocation, not one
// per object.
struct Frame {
  const JsonValue* value;
  size_t next = 0;
  size_t base = 0;
  size_t count = 0;
};

// Walks the document with an explicit stack rather than recursion: a state file or a call nested a million
// levels deep must be written, not overflow the thread's stack.
void write_value(const JsonValue& root, Writer& w) {
  std::vector<const JsonValue::Member*> members;
  std::vector<Frame> stack;
  auto open = [&](const JsonValue& v) {
    if (v.IsArray()) {
      w.StartArray();
      stack.push_back({&v, 0, 0, v.Size()});
    } else if (v.IsObject()) {
      const size_t base = members.size();
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) members.push_back(&*it);
      std::stable_sort(members.begin() + static_cast<std::ptrdiff_t>(base), members.end(), member_less);
      w.StartObject();
      stack.push_back({&v, 0, base, members.size() - base});
    } else {
      write_scalar(v, w);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.count) {
      if (top.value->IsArray()) {
        w.EndArray(static_cast<rapidjson::SizeType>(top.count));
      } else {
        w.EndObject(static_cast<rapidjson::SizeType>(top.count));
        members.resize(top.base);
      }
      stack.pop_back();
      continue;
    }
    const size_t i = top.next++;
    if (top.value->IsArray()) {
      open((*top.value)[static_cast<rapidjson::SizeType>(
          i)]);  // may grow `stack`: `top` is not used after this
    } else {
      const JsonValue::Member* m = members[top.base + i];
      w.Key(m->name.GetString(), m->name.GetStringLength());
      open(m->value);
    }
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of the escape "\uXXXX" that starts at `p`, or -1 when there is none.
long escaped_unit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  if (!is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) return -1;
  return std::strtol(std::string(p + 2, 4).c_str(), nullptr, 16);
}

}  // namespace

bool replace_lone_surrogate_escapes(char* text, size_t size) {
  bool replaced = false;
  char* const end = text + size;
  for (char* p = text; p < end;) {
    p = static_cast<char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (p == nullptr) break;
    const long unit = escaped_unit(p, end);
    if (unit < 0xD800 || unit > 0xDFFF) {
      p += 2;  // any other escape, "\\" included
      continue;
    }
    const long next = escaped_unit(p + 6, end);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      p += 12;  // a whole pair
      continue;
    }
    std::memcpy(p, "\\uFFFD", 6);
    replaced = true;
    p += 6;
  }
  return replaced;
}

namespace {

bool has_backslash(std::string_view text) {
  return std::memchr(text.data(), '\\', text.size()) != nullptr;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), sixteen ASCII bytes at a time. A
// long history is mostly Base64, so this is far quicker than the reader's own check, which also keeps the
// reader from its vectorised string scan. Text that fails here is read again with the reader's check, which
// names the fault.
bool valid_utf8(const char* text, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = p + size;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (p < end) {
    while (end - p >= 16) {
      uint64_t a = 0, b = 0;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if (((a | b) & kHighBits) != 0) break;
      p += 16;
    }
    if (p == end) break;
    const unsigned char c = *p;
    const ptrdiff_t left = end - p;
    auto continuation = [&](int i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) {
      p += 1;
    } else if (c < 0xC2) {
      return false;
    } else if (c < 0xE0) {
      if (left < 2 || !continuation(1)) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (left < 3 || !continuation(1) || !continuation(2)) return false;
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return false;
      p += 3;
    } else if (c < 0xF5) {
      if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return false;
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The checks both readers of a std::string share; nullopt when the text may be read.
std::optional<std::expected<void, std::string>> refuse_unreadable(std::string& text, JsonDocument& doc) {
  // Lone surrogates are repaired rather than refused or passed on: a page that cuts text by UTF-16 units may
  // split a pair, and the reader would either refuse the whole call or write bytes that no later load
  // accepts. The in-place reader works on NUL-terminated text. A NUL byte inside would end the document early
  // and let whatever follows it pass unread; and its UTF-8 check takes a character's continuation bytes
  // without looking for the end, so a character cut off at the very end would be read past the buffer.
  // Neither is valid JSON.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    return refuse("The text holds a NUL byte.", static_cast<const char*>(nul) - text.data(), doc);
  }
  for (size_t i = text.size() >= 3 ? text.size() - 3 : 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) return refuse("Invalid encoding in string.", i, doc);
  }
  replace_lone_surrogate_escapes(text.data(), text.size());
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> parse_in_situ(std::string& text, JsonDocument& doc, BigIntegers big) {
  if (auto refused = refuse_unreadable(text, doc)) return *refused;
  rapidjson::InsituStringStream stream(text.data());
  if (valid_utf8(text.data(), text.size())) {
    constexpr unsigned kChecked = kParseFlags & ~rapidjson::kParseValidateEncodingFlag;
    return read_document<kChecked | rapidjson::kParseInsituFlag>(stream, doc, big);
  }
  return read_document<kParseFlags | rapidjson::kParseInsituFlag>(stream, doc, big);
}

std::expected<void, std::string> parse_members(std::string& text, JsonDocument& doc,
                                               std::span<const std::string_view> keep, BigIntegers big) {
  if (auto refused = refuse_unreadable(text, doc)) return *refused;
  rapidjson::StringStream stream(text.c_str());
  if (valid_utf8(text.data(), text.size())) {
    constexpr unsigned kChecked = kParseFlags & ~rapidjson::kParseValidateEncodingFlag;
    return read_document<kChecked>(stream, doc, big, keep);
  }
  return read_document<kParseFlags>(stream, doc, big, keep);
}

std::expected<void, std::string> parse(std::string_view text, JsonDocument& doc) {
  // RapidJSON's length-bounded reader skips a byte-order mark; JSON text has none, and the in-place parser
  // refuses it, so refuse it here too.
  if (text.starts_with("\xEF\xBB\xBF")) {
    doc.SetNull();
    return std::unexpected(std::string("Invalid value. (at byte 0)"));
  }
  std::string repaired;
  if (has_backslash(text)) {
    repaired.assign(text);
    if (replace_lone_surrogate_escapes(repaired.data(), repaired.size())) text = repaired;
  }
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
  return read_document<kParseFlags>(stream, doc);
}

bool is_integer_one(const JsonValue& value) {
  return value.IsInt64() && value.GetInt64() == 1;
}

void write_sorted(const JsonValue& value, rapidjson::StringBuffer& out) {
  Writer writer(out);
  write_value(value, writer);
}

std::string to_sorted_json(const JsonValue& value) {
  rapidjson::StringBuffer buffer;
  write_sorted(value, buffer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string quote(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

const JsonValue* find_member(const JsonValue& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
  return it == object.MemberEnd() ? nullptr : &it->value;
}

JsonValue* find_member(JsonValue& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
  return it == object.MemberEnd() ? nullptr : &it->value;
}

const JsonValue* find_string_member(const JsonValue& object, std::string_view name) {
  const JsonValue* value = find_member(object, name);
  return value != nullptr && is_text(*value) ? value : nullptr;
}

bool is_big_integer(const JsonValue& value) {
  return value.IsString() && value.GetStringLength() > 0 && value.GetString()[0] == kBigIntegerMark[0];
}

double number_value(const JsonValue& value) {
  if (!is_big_integer(value)) return value.GetDouble();
  double d = 0;
  const char* begin = value.GetString() + 1;
  const auto r = std::from_chars(begin, begin + value.GetStringLength() - 1, d);
  // Beyond a double's range only the sign is left to keep; every use of such a number saturates anyway.
  if (r.ec == std::errc::result_out_of_range) d = *begin == '-' ? -HUGE_VAL : HUGE_VAL;
  return d;
}

std::string_view string_member(const JsonValue& object, std::string_view name, std::string_view fallback) {
  const JsonValue* value = find_string_member(object, name);
  return value != nullptr ? view_of(*value) : fallback;
}

}  // namespace lumen::common
