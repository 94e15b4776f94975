#include "common/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumen::common {
namespace {

// The iterative parser keeps its own stack on the heap: input nested a million levels deep fails or parses, but
// never overflows the thread's stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

std::expected<void, std::string> result_of(JsonDocument& doc) {
  if (!doc.HasParseError()) return {};
  std::string message = std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (at byte " +
                        std::to_string(doc.GetErrorOffset()) + ")";
  doc.SetNull();
  return std::unexpected(std::move(message));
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
      w.String(v.GetString(), v.GetStringLength());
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

// One open array or object. Object members are sorted into a shared vector of member pointers; each open object
// owns the slice [base, base + count) of it, so a deep document costs one growing allocation, not one per object.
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
      std::sort(members.begin() + static_cast<std::ptrdiff_t>(base), members.end(), member_less);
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
      open((*top.value)[static_cast<rapidjson::SizeType>(i)]);  // may grow `stack`: `top` is not used after this
    } else {
      const JsonValue::Member* m = members[top.base + i];
      w.Key(m->name.GetString(), m->name.GetStringLength());
      open(m->value);
    }
  }
}

}  // namespace

std::expected<void, std::string> parse_in_situ(char* text, JsonDocument& doc) {
  doc.ParseInsitu<kParseFlags>(text);
  return result_of(doc);
}

std::expected<void, std::string> parse(std::string_view text, JsonDocument& doc) {
  // RapidJSON's length-bounded reader skips a byte-order mark; JSON text has none, and the in-place parser
  // refuses it, so refuse it here too.
  if (text.starts_with("\xEF\xBB\xBF")) {
    doc.SetNull();
    return std::unexpected(std::string("Invalid value. (at byte 0)"));
  }
  doc.Parse<kParseFlags>(text.data(), text.size());
  return result_of(doc);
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

}  // namespace lumen::common
