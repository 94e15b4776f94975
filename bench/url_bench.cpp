// The URL parser on the whole WHATWG/WPT conformance table (every input against its base, the failures
// included), and on the kinds of address the app parses most: plain ASCII hosts, which never reach libidn2,
// beside an internationalised host, which does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/url.h"

namespace {

using lumen::common::parse_url;
using lumen::common::Url;

// Times parse_url in two ways: BM_WholeTable runs through cases loaded from a JSON file, and
// BM_One repeats a single fixed address. The table is loaded on first use and kept, with bases
// already parsed, so file reading and base parsing stay outside the timed loops.
struct Case {
  std::string input;
  std::optional<Url> base;
};

const std::vector<Case>& table_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    std::ifstream file(LUMEN_URL_TESTDATA, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    lumen::common::JsonDocument doc;
    // An unreadable file gives an empty list, which BM_WholeTable reports as a skip.
    if (!lumen::common::parse(text.str(), doc) || !doc.IsArray()) {
      std::fprintf(stderr, "cannot read %s\n", LUMEN_URL_TESTDATA);
      return out;
    }
    for (const auto& item : doc.GetArray()) {
      // The table mixes plain strings, used as remarks, with the case objects.
      if (!item.IsObject()) continue;
      Case c;
      c.input = std::string(lumen::common::view_of(item["input"]));
      // A null base leaves the optional empty, and the input is then parsed without one.
      if (item["base"].IsString()) c.base = parse_url(lumen::common::view_of(item["base"]));
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

void BM_WholeTable(benchmark::State& state) {
  const auto& cases = table_cases();
  if (cases.empty()) {
    state.SkipWithError("URL table missing");
    return;
  }
  size_t bytes = 0;
  for (const Case& c : cases) bytes += c.input.size();
  for (auto _ : state) {
    for (const Case& c : cases) benchmark::DoNotOptimize(parse_url(c.input, c.base ? &*c.base : nullptr));
  }
  // One iteration is a full pass, so 10 iterations over 800 cases count as 8,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cases.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WholeTable);

void BM_One(benchmark::State& state, const char* input) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_url(input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_One, local_server, "http://localhost:11434/v1");
BENCHMARK_CAPTURE(BM_One, api_endpoint, "https://api.example.com/v1/chat/completions?alt=sse");
BENCHMARK_CAPTURE(BM_One, idn_host, "https://b\u00FCcher.example/katalog");

}  // namespace

BENCHMARK_MAIN();
