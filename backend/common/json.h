// JSON for the whole backend: RapidJSON with strict UTF-8, in-situ parsing for large messages, and one writer
// that emits compact text with every object's members in byte order.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lumen::common {

using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;

// How an integer too large for 64 bits is read. A double keeps only about 17 of its digits; a document that
// is written back (the saved history, and the calls that carry it) must keep every one, so such an integer
// is held as its text behind kBigIntegerMark, a byte no valid UTF-8 string holds, and written back as
// the number it was. Code reading such a document asks `is_text` rather than IsString.
enum class BigIntegers { AsDouble, Keep };
inline constexpr char kBigIntegerMark[] = "\xFF";

// Parses all of `text` in place: strings in the document point into `text`, which must stay alive and
// untouched for as long as the document is used. Invalid UTF-8 and NUL bytes are parse failures.
std::expected<void, std::string> parse_in_situ(std::string& text, JsonDocument& doc,
                                               BigIntegers big = BigIntegers::AsDouble);

// Reads all of `text` as parse_in_situ does, accepting and refusing the same texts, and repairs its lone
// surrogates the same way, but copies what it keeps and keeps of a top-level object only the members named
// in `keep`: a long document is checked whole while only its small parts are built.
std::expected<void, std::string> parse_members(std::string& text, JsonDocument& doc,
                                               std::span<const std::string_view> keep,
                                               BigIntegers big = BigIntegers::AsDouble);

// An integer kept as its text by BigIntegers::Keep.
bool is_big_integer(const JsonValue& value);
// A string that is text, not a kept integer.
inline bool is_text(const JsonValue& value) {
  return value.IsString() && !is_big_integer(value);
}
// The value of a number, a kept integer included (as the nearest double).
double number_value(const JsonValue& value);

// Replaces every "\uXXXX" escape of a UTF-16 surrogate that is not part of a pair with "\uFFFD" (the same
// length), so the text decodes to valid UTF-8 as a browser's decoder would. Whether anything was replaced.
bool replace_lone_surrogate_escapes(char* text, size_t size);

// Parses a copy of `text` (for small inputs where keeping the buffer alive is awkward).
std::expected<void, std::string> parse(std::string_view text, JsonDocument& doc);

// True only for the JSON integer 1: not 1.0, not "1", not true.
bool is_integer_one(const JsonValue& value);

// Appends `value` as compact UTF-8 JSON, members of every object sorted by name in byte order, integers as
// integers, other numbers in their shortest round-trip form, non-ASCII text written as itself.
void write_sorted(const JsonValue& value, rapidjson::StringBuffer& out);
std::string to_sorted_json(const JsonValue& value);

// A JSON string literal for `text` (which must be UTF-8).
std::string quote(std::string_view text);

// Looks up a member without creating it; null when `object` is not an object or lacks the member.
const JsonValue* find_member(const JsonValue& object, std::string_view name);
JsonValue* find_member(JsonValue& object, std::string_view name);

// The member `name` when it holds a string; null otherwise, as for find_member.
const JsonValue* find_string_member(const JsonValue& object, std::string_view name);

// The text of the string member `name`; `fallback` when there is no such member or it holds anything else.
std::string_view string_member(const JsonValue& object, std::string_view name,
                               std::string_view fallback = {});

inline std::string_view view_of(const JsonValue& string_value) {
  return {string_value.GetString(), string_value.GetStringLength()};
}

}  // namespace lumen::common
