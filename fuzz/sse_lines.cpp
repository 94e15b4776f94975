// Stream bytes from a provider, in every dialect: split into lines whole and in small chunks (the two must
// agree), each line handled alone and by the stream reader (which also collects Google's unframed error
// objects), every piece of text one that can travel to the page as JSON, and every provider message one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_check.h"
#include "providers/provider_errors.h"
#include "providers/sse.h"

namespace {

using lumen::providers::Dialect;
using lumen::providers::LineBuffer;
using lumen::providers::LineOutcome;
using lumen::providers::StreamReader;

struct Seen {
  LineOutcome::Kind kind;
  std::string text;
  bool operator==(const Seen&) const = default;
};

void check_outcome(const LineOutcome& outcome) {
  if (outcome.kind == LineOutcome::Kind::ProviderError) {
    const std::string sentence =
        lumen::providers::with_provider_message("Failed.", "google", outcome.message);
    for (char c : sentence)
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "a control byte in: %s", sentence.c_str());
    lumen::common::JsonDocument doc;
    FUZZ_CHECK(lumen::common::parse(lumen::common::quote(sentence), doc), "the sentence does not quote: %s",
               sentence.c_str());
  }
  if (outcome.kind != LineOutcome::Kind::Text) {
    FUZZ_CHECK(outcome.text.empty(), "only text outcomes carry text");
    return;
  }
  FUZZ_CHECK(!outcome.text.empty(), "a text outcome is never empty");
  // The piece goes to the page inside a JSON event: it must survive quoting and parsing unchanged.
  lumen::common::JsonDocument doc;
  const std::string quoted = lumen::common::quote(outcome.text);
  FUZZ_CHECK(lumen::common::parse(quoted, doc) && doc.IsString(), "quoted text does not parse: %s",
             quoted.c_str());
  FUZZ_CHECK(lumen::common::view_of(doc) == outcome.text, "quoting changed the text");
}

std::vector<Seen> feed(std::string_view input, Dialect dialect, size_t chunk, size_t limit, bool* too_large) {
  std::vector<Seen> seen;
  LineBuffer buffer(limit);
  StreamReader reader(dialect, 1 << 20);  // its own limit: the line limit below must not change what it says
  *too_large = false;
  for (size_t at = 0; at < input.size(); at += chunk) {
    const auto fed = buffer.feed(input.substr(at, chunk), [&](std::string_view line) {
      FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a line holds a line feed");
      LineOutcome outcome = lumen::providers::handle_line(line, dialect);
      check_outcome(outcome);
      seen.push_back({outcome.kind, std::move(outcome.text)});
      LineOutcome read;
      const bool fits = reader.line(line, read) == StreamReader::Read::Ok;
      check_outcome(read);
      seen.push_back({read.kind, fits ? std::move(read.message) : std::string("<too large>")});
      return true;
    });
    if (fed == LineBuffer::Fed::TooLarge) {
      *too_large = true;
      break;
    }
    FUZZ_CHECK(buffer.pending() <= limit, "%zu bytes pending over a limit of %zu", buffer.pending(), limit);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into chunks; the rest is the stream.
  const size_t chunk = 1 + data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (Dialect dialect : {Dialect::OpenAiCompatible, Dialect::Anthropic, Dialect::Google}) {
    bool whole_too_large = false, cut_too_large = false, small_too_large = false;
    const auto whole = feed(stream, dialect, stream.size() + 1, 1 << 20, &whole_too_large);
    const auto cut = feed(stream, dialect, chunk, 1 << 20, &cut_too_large);
    FUZZ_CHECK(!whole_too_large && !cut_too_large, "a small stream was refused");
    FUZZ_CHECK(whole == cut, "cutting the stream into %zu-byte chunks changed what it says", chunk);
    // With a tiny limit, what was handled before the refusal is the start of what the whole stream says.
    const auto small = feed(stream, dialect, chunk, 48, &small_too_large);
    FUZZ_CHECK(small.size() <= whole.size(), "more lines under a limit than without");
    for (size_t i = 0; i < small.size(); ++i)
      FUZZ_CHECK(small[i] == whole[i], "line %zu differs under a limit", i);
    if (!small_too_large) FUZZ_CHECK(small == whole, "an accepted stream said something else under a limit");
  }
  return 0;
}
