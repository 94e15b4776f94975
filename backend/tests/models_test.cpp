#include <gtest/gtest.h>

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

TEST(ModelIds, AnswersAreCleanedSortedAndDeduplicated) {
  const struct {
    const char* answer;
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
  };
  for (const auto& c : cases) {
    common::JsonDocument doc;
    ASSERT_TRUE(common::parse(c.answer, doc)) << c.answer;
    auto ids = providers::model_ids(doc);
    ASSERT_TRUE(ids) << c.answer << ": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << c.answer;
  }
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
    backend->provider_limits().models_timeout = 500ms;
  }
  void TearDown() override {
    ::unsetenv("LUMEN_OPENAI_BASE_URL");
    ::unsetenv("LUMEN_GOOGLE_BASE_URL");
    BackendTest::TearDown();
  }
  main::Reply models(const std::string& provider, const std::string& endpoint = "") {
    return call("models", R"({"provider":)" + common::quote(provider) + R"(,"endpoint":)" + common::quote(endpoint) +
                              "}");
  }
};

TEST_F(ModelsTest, EachProviderIsAskedAtItsOwnAddressWithItsCredentials) {
  TestServer server;
  const std::vector<TestServer::Step> list = {{R"({"data":[{"id":"b"},{"id":"a"}]})"}};
  const std::vector<TestServer::Step> tags = {{R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})"}};
  server.script("/openai/v1/models", list, 200, "application/json");
  server.script("/google/v1beta/models", {{R"({"models":[{"name":"models/gemini-x"}]})"}}, 200,
                "application/json");
  server.script("/ollama/v1/api/tags", tags, 200, "application/json");
  server.script("/lm/api/v1/models", list, 200, "application/json");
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
  // Ollama's tag list sits under the address exactly as typed, /v1 included; LM Studio's under /v1.
  auto ollama = models("ollama", server.base() + "/ollama/v1/");
  ASSERT_TRUE(ollama) << ollama.error();
  EXPECT_EQ(*ollama, R"(["llama3:8b"])");
  auto lmstudio = models("lmstudio", server.base() + "/lm/api");
  ASSERT_TRUE(lmstudio) << lmstudio.error();
  EXPECT_EQ(*lmstudio, R"(["a","b"])");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(header(seen[0], "Authorization"), "Bearer openai-key");
  EXPECT_EQ(header(seen[1], "x-goog-api-key"), "google-key");
  EXPECT_EQ(header(seen[2], "Authorization"), "<absent>");
  EXPECT_EQ(header(seen[3], "Authorization"), "<absent>");
}

TEST_F(ModelsTest, FailuresAnswerOneSentence) {
  TestServer server;
  server.script("/unauthorized/v1/models", {{R"({"error":"no"})"}}, 401, "application/json");
  server.script("/slow/v1/models", {{R"({"data":[]})", 2s}}, 200, "application/json");
  server.script("/junk/v1/models", {{"<html>not json</html>"}}, 200, "text/html");
  server.script("/nothing/v1/models", {{R"({"object":"list"})"}}, 200, "application/json");
  server.script("/deep/v1/models", {{std::string(1'000'000, '[')}}, 200, "application/json");
  const struct {
    const char* provider;
    std::string endpoint;
    std::string expected;  // the whole sentence, or its start when it ends in "…"
  } cases[] = {
      {"lmstudio", server.base() + "/unauthorized",
       "Could not load models (HTTP 401 Unauthorized). Check the provider settings."},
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
    if (c.expected.ends_with("…")) {
      const std::string start = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_EQ(reply.error().substr(0, start.size()), start) << reply.error();
      EXPECT_EQ(reply.error().back(), '.') << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.expected);
    }
  }
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
}  // namespace lumen
