#include "common/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumen::common {
namespace {

constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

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

void write_value(const JsonValue& v, Writer& w, std::vector<const JsonValue::Member*>& scratch) {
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
    case rapidjson::kArrayType:
      w.StartArray();
      for (const auto& item : v.GetArray()) write_value(item, w, scratch);
      w.EndArray(v.Size());
      break;
    case rapidjson::kObjectType: {
      // The scratch vector is shared by every level: this object's members sit above the caller's, and are
      // popped again before returning, so a deep document costs one growing allocation, not one per object.
      const size_t base = scratch.size();
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) scratch.push_back(&*it);
      const size_t count = scratch.size() - base;
      std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(), member_less);
      w.StartObject();
      for (size_t i = 0; i < count; ++i) {
        const JsonValue::Member* m = scratch[base + i];
        w.Key(m->name.GetString(), m->name.GetStringLength());
        write_value(m->value, w, scratch);
      }
      w.EndObject(static_cast<rapidjson::SizeType>(count));
      scratch.resize(base);
      break;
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
  std::vector<const JsonValue::Member*> scratch;
  write_value(value, writer, scratch);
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
