#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/utf16.h"

namespace lumen::common {
namespace {

std::string roundtrip(std::string text) {
  JsonDocument doc;
  auto parsed = parse_in_situ(text, doc);
  EXPECT_TRUE(parsed) << parsed.error();
  return to_sorted_json(doc);
}

TEST(Json, WritesCompactSortedTextAtEveryLevel) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({ "b": 1, "a": { "z": [ {"y":1,"x":2} ], "é": "ü", "B": null } })",
       R"({"a":{"B":null,"z":[{"x":2,"y":1}],"é":"ü"},"b":1})"},
      // Byte order, not locale order: upper case before lower case, shorter prefix first.
      {R"({"ab":1,"a":2,"B":3,"_":4})", R"({"B":3,"_":4,"a":2,"ab":1})"},
      {R"([1, 1.0, -0.5, 0.1, 1e21, 12345678901234567890, -9223372036854775808, 2.5e-7])",
       R"([1,1.0,-0.5,0.1,1e21,12345678901234567890,-9223372036854775808,2.5e-7])"},
      {R"(["line\nbreak \"quote\" \\ \u0001 \u00e9 \ud83d\ude00 /"])",
       "[\"line\\nbreak \\\"quote\\\" \\\\ \\u0001 \xC3\xA9 \xF0\x9F\x98\x80 /\"]"},
      {R"({})", R"({})"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(Json, RejectsWhatIsNotOneValidDocument) {
  for (std::string bad :
       {std::string("{\"a\":1} {}"), std::string("{\"a\":"), std::string(""), std::string("{\"a\":\"\xFF\"}"),
        std::string("\xEF\xBB\xBF{}"), std::string("[1,]")}) {
    JsonDocument doc;
    EXPECT_FALSE(parse_in_situ(bad, doc)) << bad;
    EXPECT_FALSE(parse(bad, doc)) << bad;
  }
  JsonDocument doc;
  EXPECT_TRUE(parse(" {\"a\":1}\n", doc));
}

TEST(Json, NumbersKeepTheValueTheirTextSays) {
  // Long runs of zeros once came back as arbitrary tiny numbers.
  EXPECT_EQ(
      roundtrip("[0.0000000000000000000000000,-0.00000000000000000000000,0.000000000000000000000000001]"),
      "[0.0,-0.0,1e-27]");
  EXPECT_EQ(roundtrip("[1e-400,-1e-400,5e-324,-0,18446744073709551615,-9223372036854775808,1.5]"),
            "[0.0,-0.0,5e-324,0,18446744073709551615,-9223372036854775808,1.5]");
  JsonDocument doc;
  std::string too_big = "[1e400]";
  EXPECT_FALSE(parse_in_situ(too_big, doc));
  EXPECT_FALSE(parse("[-1e400]", doc));
}

TEST(Json, SortingKeepsTheOrderOfMembersWithTheSameName) {
  // A hand-edited file can name a member twice. Sorting keeps such members in document order, so sorting what
  // was sorted changes nothing; enough members that the sort does not fall back to an insertion sort.
  std::string in = "{\"z\":0";
  std::string same;
  for (int i = 0; i < 40; ++i) {
    in += ",\"\":" + std::to_string(i % 7) + (i == 20 ? ",\"version\":1" : "");
    same += (i ? "," : "") + std::string("\"\":") + std::to_string(i % 7);
  }
  in += "}";
  const std::string expected = "{" + same + ",\"version\":1,\"z\":0}";
  JsonDocument doc;
  ASSERT_TRUE(parse(in, doc));
  EXPECT_EQ(to_sorted_json(doc), expected);
  JsonDocument again;
  ASSERT_TRUE(parse(expected, again));
  EXPECT_EQ(to_sorted_json(again), expected);
}

TEST(Json, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  // Text cut by UTF-16 units can split a pair; the rest of the document must still be read and written as
  // UTF-8.
  const std::string in = R"(["a\udc00b","\ud800","x\ud800\u0041","\ud83d\ude00","\\ud800","\uDBFF\uDFFF"])";
  const std::string out =
      "[\"a\xEF\xBF\xBD"
      "b\",\"\xEF\xBF\xBD\",\"x\xEF\xBF\xBD"
      "A\",\"\xF0\x9F\x98\x80\","
      "\"\\\\ud800\",\"\xF4\x8F\xBF\xBF\"]";
  EXPECT_EQ(roundtrip(in), out);
  JsonDocument doc;
  ASSERT_TRUE(parse(in, doc));
  EXPECT_EQ(to_sorted_json(doc), out);
}

TEST(Json, InPlaceParsingRefusesNulBytesAndCharactersCutOffAtTheEnd) {
  // Under AddressSanitizer the cut-off characters would also show any read past the buffer.
  for (std::string bad :
       {std::string("{\"a\":1}\0{}", 10), std::string("[\"x\0\"]", 6), std::string("{\"a\":\"\xE2\x82"),
        std::string("[\"\xF0"), std::string("{\"k\xF4s")}) {
    JsonDocument doc;
    EXPECT_FALSE(parse_in_situ(bad, doc)) << bad;
    EXPECT_TRUE(doc.IsNull());
  }
}

TEST(Json, InPlaceParsingTakesValidUtf8AnywhereAndRefusesEveryInvalidForm) {
  // Long ASCII runs are checked in blocks: characters sit across block edges at every offset.
  const std::string characters[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF",
                                    "\xF4\x8F\xBF\xBF"};
  for (const auto& character : characters) {
    for (size_t offset = 0; offset < 20; ++offset) {
      std::string text = "[\"" + std::string(offset, 'a') + character + std::string(40, 'b') + "\"]";
      const std::string expected = text;
      JsonDocument doc;
      ASSERT_TRUE(parse_in_situ(text, doc)) << offset;
      EXPECT_EQ(to_sorted_json(doc), expected);
    }
  }
  // Overlong forms, encoded surrogates, code points past U+10FFFF, stray continuation bytes and truncated
  // sequences, each after a long ASCII run and on its own.
  for (const char* invalid : {"\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                              "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80", "\xE2\x82x", "\xFF"}) {
    for (const std::string& prefix : {std::string(), std::string(33, 'a')}) {
      std::string text = "[\"" + prefix + invalid + "zz\"]";
      JsonDocument doc;
      auto parsed = parse_in_situ(text, doc);
      ASSERT_FALSE(parsed) << invalid;
      EXPECT_NE(parsed.error().find("Invalid encoding in string."), std::string::npos) << parsed.error();
    }
  }
}

// A load checks the whole history but builds only the members it may change: every text must be accepted or
// refused exactly as the full reader does, and what it keeps must read the same.
TEST(Json, ReadingChosenMembersAcceptsWhatTheFullReaderAcceptsAndKeepsThoseMembers) {
  struct Case {
    std::string in, kept;  // kept: empty when the text is refused
  } cases[] = {
      {R"({"version":1,"conversations":[{"id":"a","n":[1,2.5,{"x":null}]}],"settings":{"m":{"o":"g"}}})",
       R"({"settings":{"m":{"o":"g"}},"version":1})"},
      // Duplicate names keep every copy; integers beyond 64 bits keep their digits.
      {R"({"version":1,"version":2,"settings":123456789012345678901234567890})",
       R"({"settings":123456789012345678901234567890,"version":1,"version":2})"},
      {R"({"a":{"version":7},"b":["settings"]})", "{}"},
      {R"([{"version":1}])", R"([{"version":1}])"},
      {R"("x\ud800y")", "\"x\xEF\xBF\xBDy\""},
      // Refused wherever the fault is, kept member or not.
      {R"({"version":1,"skipped":[1e999]})", ""},
      {R"({"skipped":"\x)", ""},
      {"{\"skipped\":\"\xC3\x28\",\"version\":1}", ""},
      {std::string("{\"skipped\":\"a\0b\",\"version\":1}", 29), ""},
      {R"({"version":1} {})", ""},
      {R"({"version":1,"skipped":{"a":1,}})", ""},
  };
  static constexpr std::string_view kKeep[] = {"settings", "version"};
  for (const auto& [in, kept] : cases) {
    SCOPED_TRACE(in);
    std::string text = in, copy = in;
    JsonDocument chosen, whole;
    const auto read = parse_members(text, chosen, kKeep, BigIntegers::Keep);
    EXPECT_EQ(read.has_value(), parse_in_situ(copy, whole, BigIntegers::Keep).has_value());
    EXPECT_EQ(read ? to_sorted_json(chosen) : "", kept);
  }
}

TEST(Json, DeepNestingParsesAndWritesWithoutExhaustingTheStack) {
  constexpr size_t kDepth = 1'000'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(roundtrip(arrays), arrays);

  std::string objects;
  for (size_t i = 0; i < kDepth / 4; ++i) objects += R"({"b":1,"a":)";
  objects += "null";
  std::string sorted;
  for (size_t i = 0; i < kDepth / 4; ++i) sorted += R"({"a":)";
  sorted += "null";
  for (size_t i = 0; i < kDepth / 4; ++i) {
    objects += "}";
    sorted += R"(,"b":1})";
  }
  EXPECT_EQ(roundtrip(objects), sorted);
}

TEST(Json, IntegerOneIsOnlyTheInteger) {
  struct Case {
    const char* text;
    bool one;
  } cases[] = {{"1", true},  {"1.0", false}, {"\"1\"", false}, {"true", false},
               {"2", false}, {"1e0", false}, {"-1", false}};
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(parse(c.text, doc));
    EXPECT_EQ(is_integer_one(doc), c.one) << c.text;
  }
}

TEST(Json, StringMemberIsTheTextOnlyWhenTheMemberHoldsAString) {
  struct Case {
    const char* text;
    const char* found;  // null: no string member "name"
  } cases[] = {{R"({"name":"Ada"})", "Ada"},  {R"({"name":""})", ""},          {R"({"name":1})", nullptr},
               {R"({"name":null})", nullptr}, {R"({"other":"Ada"})", nullptr}, {R"(["name","Ada"])", nullptr},
               {R"("name")", nullptr}};
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(parse(c.text, doc));
    const JsonValue* member = find_string_member(doc, "name");
    EXPECT_EQ(member != nullptr, c.found != nullptr) << c.text;
    EXPECT_EQ(string_member(doc, "name", "fallback"), c.found != nullptr ? c.found : "fallback") << c.text;
  }
}

TEST(Base64, EncodesAndDecodesOnlyTheCanonicalForm) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v\n", "Z===", "Zm-v", "Zm_v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Utf16, CountsAndConvertsLikeABrowser) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // outside the basic plane: a surrogate pair
  EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
  EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"), std::u16string(u"a\xD83D\xDE00"));
  EXPECT_EQ(utf16_to_utf8(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(u"\xD800x"), "\xEF\xBF\xBDx");  // lone surrogate
  // Invalid UTF-8: each maximal invalid subpart is one U+FFFD.
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b\xE2\x82"
                          "c"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(to_valid_utf8("ok \xEF\xBF\xBD"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(utf16_length("\xED\xA0\x80"), 3u);  // an encoded surrogate is three errors
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
  EXPECT_EQ(status_with_reason(301), "301 Moved Permanently");
  EXPECT_EQ(status_with_reason(529), "529 <unknown status code>");
}

}  // namespace
}  // namespace lumen::common
