// The URL parser on arbitrary text, alone and against a base: a parsed URL serialises to text that parses
// back to the same record and the same text (the parser is idempotent).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.h"
#include "fuzz_check.h"

namespace {

using lumen::common::Url;

void check_round_trip(const Url& url, std::string_view input) {
  const std::string href = url.href();
  const auto again = lumen::common::parse_url(href);
  FUZZ_CHECK(again.has_value(), "the serialised URL does not parse: input [%.*s] href [%s]",
             static_cast<int>(input.size()), input.data(), href.c_str());
  FUZZ_CHECK(*again == url,
             "parsing the serialised URL gave another record: input [%.*s] href [%s] again [%s]",
             static_cast<int>(input.size()), input.data(), href.c_str(), again->href().c_str());
  FUZZ_CHECK(again->href() == href, "serialising twice changed the text: [%s] then [%s]", href.c_str(),
             again->href().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = lumen::common::parse_url(input)) check_round_trip(*url, input);
  // A first line, when there is one, is the base for the rest.
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto base = lumen::common::parse_url(input.substr(0, newline));
  if (!base) return 0;
  if (auto url = lumen::common::parse_url(input.substr(newline + 1), &*base)) {
    check_round_trip(*url, input);
  }
  return 0;
}
