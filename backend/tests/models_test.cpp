#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "providers/commands.h"
#include "providers/keys.h"
#include "test_server.h"
#include "test_support.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;
using testing::header;
using testing::TestServer;

// A "data" array wins over "models", which is read only when "data" is no array. An entry's id is
// its string "id", or else its string "name"; entries with neither are dropped. Leading "models/"
// is removed repeatedly, so "models/models/gemini-a" gives "gemini-a".
TEST(ModelIds, AnswersAreCleanedSortedAndDeduplicated) {
  const struct {
    const char* answer;
    // Ids that look like credentials are left out, whatever their case, surrounding spaces or
    // "models/" prefix; "bearer" alone stays because no token follows it. Order is by bytes, so
    // "B" comes before "_" and "_" before "a". An empty id is kept.
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"models":[{"name":"models/gemini-b"},{"name":"models/models/gemini-a"},{"name":"gemini-c"}]})",
       {"gemini-a", "gemini-b", "gemini-c"}},
      {R"({"data":[{"id":"from-data"}],"models":[{"name":"from-models"}]})", {"from-data"}},
      {R"({"data":{"id":"object"},"models":[{"name":"fallback"}]})", {"fallback"}},
      {R"({"data":[{"id":7,"name":"seven"},{"id":null},{"name":["x"]},"loose",{"id":"kept","name":"not used"}]})",
       {"kept", "seven"}},
      {R"({"data":[{"id":"sk-leaked"},{"id":"  SK-upper"},{"id":"AIzaKey"},{"id":"bearer abc"},{"id":"bearer"},
                   {"id":"models/sk-behind-prefix"},{"id":"ok"}]})",
       {"bearer", "ok"}},
      {R"({"data":[{"id":"a"},{"id":"B"},{"id":"a"},{"id":"_"},{"id":"é"},{"id":"B"},{"id":""}]})",
       {"", "B", "_", "a", "é"}},
      {R"({"data":[]})", {}},
      // Only a Google list is filtered by what its models support.
      {R"({"models":[{"name":"embed","supportedGenerationMethods":["embedContent"]}]})", {"embed"}},
  };
  for (const auto& c : cases) {
    common::JsonDocument doc;
    ASSERT_TRUE(common::parse(c.answer, doc)) << c.answer;
    auto ids = providers::model_ids(doc);
    // An empty "data" array is a success with no ids, unlike an answer that has no list at all.
    ASSERT_TRUE(ids) << c.answer << ": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << c.answer;
  }
  // None of these has an array under "data" or "models", so there is nothing to read and the
  // result is an error rather than an empty list.
  for (const char* answer : {R"({"data":null,"models":{}})", R"([])", R"({"items":[{"id":"x"}]})"}) {
    common::JsonDocument doc;
    ASSERT_TRUE(common::parse(answer, doc));
    auto ids = providers::model_ids(doc);
    ASSERT_FALSE(ids) << answer;
    EXPECT_EQ(ids.error(), "Server returned no models");
  }
}

class ModelsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ::setenv("no_proxy", "127.0.0.1", 1);
    commands->provider_limits.models_timeout = 1500ms;  // room for a megabyte under Wine on a busy machine
  }
  void TearDown() override {
    ::unsetenv("LUMEN_OPENAI_BASE_URL");
    ::unsetenv("LUMEN_GOOGLE_BASE_URL");
    ::unsetenv("LUMEN_ANTHROPIC_BASE_URL");
    BackendTest::TearDown();
  }
  kernel::Reply models(const std::string& provider, const std::string& endpoint = "") {
    return call("models", R"({"provider":)" + common::quote(provider) + R"(,"endpoint":)" +
                              common::quote(endpoint) + "}");
  }
};

TEST_F(ModelsTest, EachProviderIsAskedAtItsOwnAddressWithItsCredentials) {
  TestServer server;
  const std::vector<TestServer::Step> list = {{R"({"data":[{"id":"b"},{"id":"a"}]})"}};
  const std::vector<TestServer::Step> tags = {{R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})"}};
  // Each provider has its own path prefix on the one server, so a request built for the wrong
  // provider finds no list there.
  server.script("/openai/v1/models", list, 200, "application/json");
  server.script("/google/v1beta/models", {{R"({"models":[{"name":"models/gemini-x"}]})"}}, 200,
                "application/json");
  server.script("/ollama/api/tags", tags, 200, "application/json");
  server.script("/lm/api/v1/models", list, 200, "application/json");
  // Only the two hosted providers get a key. The local ones must work without one.
  ASSERT_TRUE(providers::save_key(keys(), "openai", "openai-key"));
  ASSERT_TRUE(providers::save_key(keys(), "google", "google-key"));
  ::setenv("LUMEN_OPENAI_BASE_URL", (server.base() + "/openai/v1").c_str(), 1);
  ::setenv("LUMEN_GOOGLE_BASE_URL", (server.base() + "/google/v1beta").c_str(), 1);

  auto openai = models("openai");
  ASSERT_TRUE(openai) << openai.error();
  EXPECT_EQ(*openai, R"(["a","b"])");
  auto google = models("google");
  ASSERT_TRUE(google) << google.error();
  EXPECT_EQ(*google, R"(["gemini-x"])");
  // Ollama's tag list sits beside its OpenAI-compatible routes, so an address typed with /v1 is taken back to
  // the server; LM Studio's list is under /v1.
  auto ollama = models("ollama", server.base() + "/ollama/v1/");
  ASSERT_TRUE(ollama) << ollama.error();
  EXPECT_EQ(*ollama, R"(["llama3:8b"])");
  auto lmstudio = models("lmstudio", server.base() + "/lm/api");
  ASSERT_TRUE(lmstudio) << lmstudio.error();
  EXPECT_EQ(*lmstudio, R"(["a","b"])");

  // Each command is answered before the next is sent, so the requests are recorded in the order of
  // the calls above and can be checked by index.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) EXPECT_EQ(request.method, "GET");
  // The same kind of key travels differently: as a bearer token for OpenAI, and in a header of its
  // own for Google.
  EXPECT_EQ(header(seen[0], "Authorization"), "Bearer openai-key");
  EXPECT_EQ(header(seen[1], "x-goog-api-key"), "google-key");
  // Local servers are sent no Authorization header, even though keys for other providers are
  // stored.
  EXPECT_EQ(header(seen[2], "Authorization"), "<absent>");
  EXPECT_EQ(header(seen[3], "Authorization"), "<absent>");
}

TEST_F(ModelsTest, FailuresAnswerOneSentence) {
  TestServer server;
  // The same refusal is scripted at two paths because Ollama is asked at /api/tags, after /v1 is
  // taken off its address, and LM Studio at /v1/models.
  server.script("/unauthorized/v1/models", {{R"({"error":"no"})"}}, 401, "application/json");
  server.script("/unauthorized/api/tags", {{R"({"error":"no"})"}}, 401, "application/json");
  // The answer takes 4 seconds and the fixture allows 1.5, so the client gives up first.
  server.script("/slow/v1/models", {{R"({"data":[]})", 4s}}, 200, "application/json");
  server.script("/junk/v1/models", {{"<html>not json</html>"}}, 200, "text/html");
  server.script("/nothing/v1/models", {{R"({"object":"list"})"}}, 200, "application/json");
  // A million opening brackets would exhaust the stack of a parser that calls itself for each
  // level. The expected result is an ordinary error about invalid JSON.
  server.script("/deep/v1/models", {{std::string(1'000'000, '[')}}, 200, "application/json");
  const struct {
    const char* provider;
    std::string endpoint;
    std::string expected;  // the whole sentence, or its start when it ends in "…"
  } cases[] = {
      {"ollama", server.base() + "/unauthorized/v1",
       "Could not load models (HTTP 401 Unauthorized). Check the provider settings. Ollama said: “no”."},
      {"lmstudio", server.base() + "/unauthorized",
       "LM Studio requires an API token on this server (HTTP 401 Unauthorized). Lumen sends no token to "
       "local "
       "servers: turn off the token requirement in LM Studio's server settings. LM Studio said: “no”."},
      {"lmstudio", server.base() + "/slow", "Operation timed out after …"},
      {"lmstudio", server.base() + "/junk", "The server's answer is not valid JSON: …"},
      {"lmstudio", server.base() + "/nothing", "Server returned no models"},
      {"lmstudio", server.base() + "/deep", "The server's answer is not valid JSON: …"},
      {"lmstudio", "", "Enter a valid local server URL"},
      {"ollama", "http://user:pw@127.0.0.1:1", "Use an HTTP or HTTPS server URL without credentials."},
      {"openrouter", "", "Save this provider’s API key in Settings."},
      {"nobody", "", "Unknown provider"},
  };
  for (const auto& c : cases) {
    auto reply = models(c.provider, c.endpoint);
    ASSERT_FALSE(reply) << c.provider << " " << c.endpoint << ": " << *reply;
    // Some messages end in details such as elapsed time or parser position, so only their fixed
    // start is compared. The ellipsis takes several bytes in UTF-8, hence its size is measured
    // instead of subtracting one.
    if (c.expected.ends_with("…")) {
      const std::string start = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_EQ(reply.error().substr(0, start.size()), start) << reply.error();
      EXPECT_EQ(reply.error().back(), '.') << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.expected);
    }
  }
  // Six of the ten cases point at this server and each costs one request, so a refusal, a timeout
  // or an unreadable answer is not retried.
  EXPECT_EQ(server.requests().size(), 6u);
}

// Google answers 50 models a page and Anthropic 20 unless asked for more: every page is read, the largest
// page size is asked for, and only Google models that can generate content are offered.
TEST_F(ModelsTest, PagedListsAreFollowedToTheirEnd) {
  TestServer server;
  const auto json = "application/json";
  // Handlers are registered directly here because the answer depends on the query, which tells a
  // first page from a later one.
  server.http().Get("/google/v1beta/models", [&](const httplib::Request& req, httplib::Response& res) {
    // The first page's token contains "+", "/" and "=", which have a meaning of their own in a
    // URL, so the next request shows whether they are encoded.
    if (req.target.find("pageToken=") == std::string::npos) {
      res.set_content(R"({
  "models": [
    {"name": "models/gemini-2.5-flash", "version": "001", "displayName": "Gemini 2.5 Flash",
     "supportedGenerationMethods": ["generateContent", "countTokens", "createCachedContent", "batchGenerateContent"]},
    {"name": "models/text-embedding-004", "version": "004", "supportedGenerationMethods": ["embedContent"]},
    {"name": "models/imagen-4.0-generate-001", "supportedGenerationMethods": ["predict"]}
  ],
  "nextPageToken": "Chxtb2RlbHMv+/="
})",
                      json);
    } else {
      // This page has no nextPageToken, which ends the Google list. Its embedding model must be
      // dropped, just as those on the first page are.
      res.set_content(
          R"({"models": [{"name": "models/gemini-2.0-flash", "supportedGenerationMethods": ["generateContent"]},
        {"name": "models/gemini-embedding-001", "supportedGenerationMethods": ["embedContent", "countTextTokens"]}]})",
          json);
    }
  });
  server.http().Get("/anthropic/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    // Anthropic's list is followed by id instead: while has_more is true, last_id is sent back as
    // after_id.
    if (req.target.find("after_id=") == std::string::npos) {
      res.set_content(
          R"({"data":[{"type":"model","id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5","created_at":"2025-09-29T00:00:00Z"}],"has_more":true,"first_id":"claude-sonnet-4-5","last_id":"claude-sonnet-4-5"})",
          json);
    } else {
      res.set_content(
          R"({"data":[{"type":"model","id":"claude-haiku-4-5","display_name":"Claude Haiku 4.5","created_at":"2025-10-01T00:00:00Z"}],"has_more":false,"first_id":"claude-haiku-4-5","last_id":"claude-haiku-4-5"})",
          json);
    }
  });
  ASSERT_TRUE(providers::save_key(keys(), "google", "google-key"));
  ASSERT_TRUE(providers::save_key(keys(), "anthropic", "anthropic-key"));
  ::setenv("LUMEN_GOOGLE_BASE_URL", (server.base() + "/google/v1beta").c_str(), 1);
  ::setenv("LUMEN_ANTHROPIC_BASE_URL", (server.base() + "/anthropic/v1").c_str(), 1);

  auto google = models("google");
  ASSERT_TRUE(google) << google.error();
  // Both pages are merged before sorting, so the model from the second page comes first. Of the
  // five Google models, the two that support generateContent remain.
  EXPECT_EQ(*google, R"(["gemini-2.0-flash","gemini-2.5-flash"])");
  auto anthropic = models("anthropic");
  ASSERT_TRUE(anthropic) << anthropic.error();
  EXPECT_EQ(*anthropic, R"(["claude-haiku-4-5","claude-sonnet-4-5"])");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/google/v1beta/models?pageSize=1000");
  // The token is percent-encoded: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D. The page
  // size is repeated with it.
  EXPECT_EQ(seen[1].target, "/google/v1beta/models?pageSize=1000&pageToken=Chxtb2RlbHMv%2B%2F%3D");
  EXPECT_EQ(seen[2].target, "/anthropic/v1/models?limit=1000");
  EXPECT_EQ(seen[3].target, "/anthropic/v1/models?limit=1000&after_id=claude-sonnet-4-5");
  for (const auto& request : seen) EXPECT_EQ(header(request, "User-Agent"), "Lumen/" LUMEN_VERSION);
}

TEST_F(ModelsTest, AListThatNeverEndsIsCutAfterTwentyPages) {
  TestServer server;
  std::atomic<int> page = 0;
  server.http().Get("/google/v1beta/models", [&](const httplib::Request&, httplib::Response& res) {
    ++page;
    res.set_content(
        R"({"models":[{"name":"models/m)" + std::to_string(page) + R"("}],"nextPageToken":"again"})",
        "application/json");
  });
  ASSERT_TRUE(providers::save_key(keys(), "google", "google-key"));
  ::setenv("LUMEN_GOOGLE_BASE_URL", (server.base() + "/google/v1beta").c_str(), 1);
  commands->provider_limits.models_timeout = 5s;
  auto google = models("google");
  ASSERT_TRUE(google) << google.error();
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_NE(google->find("\"m20\""), std::string::npos) << *google;
}

// A server at the local address whose answer never ends: reading stops at the page limit with a sentence,
// long before the time limit, instead of keeping everything it sends.
TEST_F(ModelsTest, AnAnswerThatNeverEndsIsCutAtTheSizeLimit) {
  TestServer server;
  std::atomic<std::size_t> sent = 0;
  server.http().Get("/endless/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      static const std::string item = R"({"name":"model"},)";
      std::string chunk = sent == 0 ? R"({"models":[)" : "";
      while (chunk.size() < 64 * 1024) chunk += item;
      // Bounded, so a client that kept reading would still end the test: at 64 MiB it gets broken JSON.
      if (sent > std::size_t{64} * 1024 * 1024 || !sink.write(chunk.data(), chunk.size())) return false;
      sent += chunk.size();
      return true;
    });
  });
  commands->provider_limits.models_timeout = 20s;
  commands->provider_limits.max_model_list_bytes = std::size_t{1} * 1024 * 1024;
  auto reply = models("ollama", server.base() + "/endless");
  ASSERT_FALSE(reply) << reply->substr(0, 200);
  EXPECT_EQ(reply.error(),
            "The server's list of models is larger than 1 MiB, far more than any real list; check that the "
            "address points to a model server.");
  EXPECT_LT(sent.load(), std::size_t{64} * 1024 * 1024);
}

}  // namespace
}  // namespace lumen
