// The URL parser against the WHATWG/WPT conformance table (every entry, every component), plus the addresses
// this app itself has to get right.
#include "common/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

#ifndef LUMEN_URL_TESTDATA
#error "LUMEN_URL_TESTDATA must name urltestdata.json"
#endif

namespace lumen::common {
namespace {

// Entries of the table this parser does not pass, keyed by input and base, each with its reason. The table
// test fails when one of these starts passing, so the list cannot go stale.
struct KnownFailure {
  std::string_view input;
  std::optional<std::string_view> base;
  std::string_view reason;
};

// Empty: every entry of the vendored table passes. libidn2 and browsers still part ways on some names the
// table does not cover; see domain_to_ascii in url_host.cpp and the IDNA cases below.
const std::vector<KnownFailure>& known_failures() {
  static const std::vector<KnownFailure> list = {};
  return list;
}

// Control and non-ASCII characters shown as escapes, so a failing entry can be found in the table.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct TableEntry {
  size_t index = 0;  // position in the JSON array, for messages
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string, std::less<>> expected;  // component name → expected value
};

class UrlTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string text = read_file(LUMEN_URL_TESTDATA);
    if (text.empty()) {
      load_error_ = std::string("cannot read the URL conformance table at ") + LUMEN_URL_TESTDATA;
      return;
    }
    JsonDocument doc;
    if (auto parsed = parse(text, doc); !parsed) {
      load_error_ = "urltestdata.json: " + parsed.error();
      return;
    }
    if (!doc.IsArray()) {
      load_error_ = "urltestdata.json is not an array";
      return;
    }
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
      const JsonValue& item = doc[i];
      if (item.IsString()) continue;  // a comment
      TableEntry entry;
      entry.index = i;
      entry.input = std::string(view_of(item["input"]));
      if (const JsonValue* base = find_member(item, "base"); base != nullptr && base->IsString()) {
        entry.base = std::string(view_of(*base));
      }
      const JsonValue* failure = find_member(item, "failure");
      entry.failure = failure != nullptr && failure->IsTrue();
      for (const char* name : {"href", "origin", "protocol", "username", "password", "host", "hostname",
                               "port", "pathname", "search", "hash"}) {
        if (const JsonValue* value = find_member(item, name); value != nullptr && value->IsString()) {
          entry.expected.emplace(name, std::string(view_of(*value)));
        }
      }
      entries_.push_back(std::move(entry));
    }
  }

  static std::string load_error_;
  static std::vector<TableEntry> entries_;
};

std::string UrlTable::load_error_;
std::vector<TableEntry> UrlTable::entries_;

std::string component(const Url& url, std::string_view name) {
  if (name == "href") return url.href();
  if (name == "origin") return url.origin();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username;
  if (name == "password") return url.password;
  if (name == "host") return url.host_port();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port_text();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  return "<unknown component " + std::string(name) + ">";
}

// Empty when the entry passes; otherwise what went wrong.
std::string check_entry(const TableEntry& entry) {
  std::optional<Url> base;
  if (entry.base) {
    base = parse_url(*entry.base);
    if (!base) return "base does not parse";
  }
  const std::optional<Url> url = parse_url(entry.input, base ? &*base : nullptr);
  if (entry.failure) return url ? "parsed as " + printable(url->href()) + ", expected failure" : "";
  if (!url) return "failed to parse";
  std::string problems;
  for (const auto& [name, expected] : entry.expected) {
    const std::string actual = component(*url, name);
    if (actual != expected) {
      problems += name + " is \"" + printable(actual) + "\", expected \"" + printable(expected) + "\"; ";
    }
  }
  return problems;
}

const KnownFailure* find_known_failure(const TableEntry& entry) {
  for (const KnownFailure& known : known_failures()) {
    if (known.input == entry.input && known.base == entry.base) return &known;
  }
  return nullptr;
}

TEST_F(UrlTable, EveryEntryMatchesEveryComponent) {
  ASSERT_TRUE(load_error_.empty()) << load_error_;
  // The vendored table has 891 entries; a much smaller count means it was cut short or misread.
  ASSERT_GE(entries_.size(), 800u);
  size_t passed = 0;
  for (const TableEntry& entry : entries_) {
    const std::string problems = check_entry(entry);
    const KnownFailure* known = find_known_failure(entry);
    const std::string where = "entry " + std::to_string(entry.index) + " input \"" + printable(entry.input) +
                              "\" base " + (entry.base ? "\"" + printable(*entry.base) + "\"" : "null");
    if (known == nullptr) {
      EXPECT_EQ(problems, "") << where;
    } else {
      EXPECT_NE(problems, "") << where << " now passes; take it off the known-failure list (" << known->reason
                              << ")";
    }
    passed += problems.empty();
  }
  for (const KnownFailure& known : known_failures()) {
    bool found = false;
    for (const TableEntry& entry : entries_) {
      found = found || (known.input == entry.input && known.base == entry.base);
    }
    EXPECT_TRUE(found) << "known failure \"" << printable(known.input) << "\" is no longer in the table";
  }
  std::printf("URL table: %zu of %zu entries pass\n", passed, entries_.size());
}

// Serialising and parsing again must give the same URL: the app stores hrefs and reads them back.
TEST_F(UrlTable, HrefReparsesToTheSameUrl) {
  ASSERT_TRUE(load_error_.empty()) << load_error_;
  for (const TableEntry& entry : entries_) {
    if (entry.failure || find_known_failure(entry) != nullptr) continue;
    std::optional<Url> base;
    if (entry.base) base = parse_url(*entry.base);
    const auto url = parse_url(entry.input, base ? &*base : nullptr);
    if (!url) continue;  // reported by the table test
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << "href \"" << printable(url->href()) << "\" of entry " << entry.index
                                   << " does not parse";
    EXPECT_EQ(*again, *url) << "href \"" << printable(url->href()) << "\" of entry " << entry.index;
  }
}

struct AppCase {
  std::string_view input;
  bool parses = false;
  std::string_view scheme = {}, username = {}, password = {};
  std::optional<std::string_view> host = {};
  std::optional<uint16_t> port = {};
  std::string_view path = {};
  bool opaque_path = false;
};

TEST(Url, AddressesTheAppDependsOn) {
  const AppCase cases[] = {
      // A local model server typed with its scheme.
      {"http://localhost:11434", true, "http", "", "", "localhost", 11434, "/", false},
      // Without a scheme, "localhost:" reads as a scheme and the rest as an opaque path.
      {"localhost:11434", true, "localhost", "", "", std::nullopt, std::nullopt, "11434", true},
      // A scheme must start with a letter, so a bare address and port is not a URL at all.
      {"127.0.0.1:1234", false},
      {"", false},
      {"   ", false},
      {"https://user:pw@example.com/", true, "https", "user", "pw", "example.com", std::nullopt, "/", false},
      {"mailto:a@b.c", true, "mailto", "", "", std::nullopt, std::nullopt, "a@b.c", true},
      // Default ports disappear; others stay.
      {"https://api.example.com:443/v1", true, "https", "", "", "api.example.com", std::nullopt, "/v1",
       false},
      {"http://127.0.0.1:1234/v1/", true, "http", "", "", "127.0.0.1", 1234, "/v1/", false},
      {"HTTP://LocalHost:8080", true, "http", "", "", "localhost", 8080, "/", false},
      {"http://[::1]:11434/", true, "http", "", "", "[::1]", 11434, "/", false},
      {"http://localhost:65536", false},
      {"http://", false},
      {"file:///home/me/notes.txt", true, "file", "", "", "", std::nullopt, "/home/me/notes.txt", false},
      {"ftp://files.example.com/", true, "ftp", "", "", "files.example.com", std::nullopt, "/", false},
  };
  for (const AppCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = parse_absolute_url(c.input);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->opaque_path, c.opaque_path);
  }
}

// Hosts that go through IDNA, checked against what browsers (UTS #46, non-transitional, bidi and joiner
// checks on) produce. Mostly aimed at the places where libidn2 on its own would answer differently.
TEST(Url, InternationalisedHostsMatchBrowsers) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"EXAMPLE.COM", "example.com"},
      {"B\u00FCcher.example", "xn--bcher-kva.example"},
      // Non-transitional: ß stays ß instead of becoming "ss".
      {"fa\u00DF.de", "xn--fa-hia.de"},
      // Symbols that IDNA2008 leaves out but UTS #46 allows.
      {"\u2603.net", "xn--n3h.net"},
      {"\U0001F4A9.la", "xn--ls8h.la"},
      // Full-width letters are mapped; an ideographic full stop separates labels.
      {"\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.com", "example.com"},
      {"\u00E4\u3002com", "xn--4ca.com"},
      // The host is percent-decoded before IDNA.
      {"%C3%A4.example", "xn--4ca.example"},
      // Beside a Unicode label, an A-label is checked and kept as written.
      {"xn--ls8h.\u00E4", "xn--ls8h.xn--4ca"},
      {"xn--pokxncvks.\u00E4", std::nullopt},
      // A zero-width joiner outside a joining context (transitional processing would silently drop it).
      {"a\u200Db.com", std::nullopt},
      // Right-to-left label containing a left-to-right letter: the bidi rule.
      {"\u05D0a.com", std::nullopt},
      // Bytes that are not UTF-8 become U+FFFD, which no host may contain.
      {"%FF.com", std::nullopt},
      // No DNS length limits: this name is longer than 255 octets.
      {"\u00E4.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "xn--4ca.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(printable(host));
    const auto url = parse_url("https://" + std::string(host) + "/");
    ASSERT_EQ(url.has_value(), expected.has_value());
    if (url) {
      EXPECT_EQ(url->host, std::string(*expected));
    }
  }
}

// Input bytes that are not UTF-8 are read as U+FFFD, one per maximal ill-formed subsequence, as a browser
// reading the same bytes would; they then get percent-encoded like any other non-ASCII code point.
TEST(Url, IllFormedUtf8BecomesReplacementCharacters) {
  constexpr std::string_view kFffd = "%EF%BF%BD";
  const std::string two = std::string(kFffd) + std::string(kFffd);
  const std::string four = two + two;
  const std::pair<std::string_view, std::string> cases[] = {
      {"\xFF", std::string(kFffd)},
      {"\xC3", std::string(kFffd)},                // truncated at the end
      {"\xE2\x82x", std::string(kFffd) + "x"},     // truncated before an ASCII byte, which survives
      {"\xC3\xA4", "%C3%A4"},                      // well formed: left alone
      {"\xC0\xAF", two},                           // overlong '/': never a path separator
      {"\xED\xA0\x80", std::string(kFffd) + two},  // a surrogate
      {"\xF0\x80\x80\x80", four},                  // overlong, four bytes
      {"\xF4\x90\x80\x80", four},                  // past U+10FFFF
  };
  for (const auto& [bytes, encoded] : cases) {
    SCOPED_TRACE(printable(bytes));
    const auto url = parse_url("http://example.com/p" + std::string(bytes) + "?q" + std::string(bytes));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, "/p" + encoded);
    EXPECT_EQ(url->query, "q" + encoded);
  }
  // In a host, U+FFFD is not allowed; in an opaque host it is percent-encoded.
  EXPECT_FALSE(parse_url("http://exa\xFFmple.com/").has_value());
  const auto opaque = parse_url("sc://exa\xFFmple/");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->host, "exa" + std::string(kFffd) + "mple");
}

}  // namespace
}  // namespace lumen::common
