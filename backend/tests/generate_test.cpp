#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "providers/keys.h"
#include "providers/provider_errors.h"
#include "providers/sse.h"
#include "test_server.h"
#include "test_support.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;
using testing::header;
using testing::sse;
using testing::TestServer;
using Step = TestServer::Step;

constexpr const char* kProviderError =
    "The provider reported an error while generating. Your partial response is preserved.";
// The page tells a whole reply from a stopped one by the answer's status, never by the words of a failure.
// A whole reply answers null; a stop fails with exactly this sentence, which the page recognises.
constexpr const char* kComplete = "null";
constexpr const char* kStopped = "Response stopped";

class GenerateTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ::setenv("no_proxy", "127.0.0.1", 1);
    auto& limits = commands->provider_limits;
    limits.connect_timeout = 2s;
    limits.chunk_timeout = 400ms;
    limits.max_pending_line_bytes = 4096;
  }
  void TearDown() override {
    for (const char* name : {"LUMEN_ANTHROPIC_BASE_URL", "LUMEN_GOOGLE_BASE_URL", "LUMEN_OPENAI_BASE_URL",
                             "LUMEN_OPENROUTER_BASE_URL"}) {
      ::unsetenv(name);
    }
    BackendTest::TearDown();
  }

  // Dispatches a call as a host does, without waiting for its answer.
  std::future<kernel::Reply> start(const std::string& name, const std::string& args_json) {
    auto parsed =
        kernel::parse_call(R"({"id":1,"cmd":)" + common::quote(name) + R"(,"args":)" + args_json + "}");
    EXPECT_TRUE(parsed);
    auto answer = std::make_shared<std::promise<kernel::Reply>>();
    auto future = answer->get_future();
    backend->dispatch(std::move(*parsed),
                      [answer](const kernel::Call&, kernel::Reply r) { answer->set_value(r); });
    return future;
  }

  static std::string args(const std::string& provider, const std::string& endpoint,
                          const std::string& id = "r1", const std::string& model = "m",
                          const std::string& messages = R"([{"text":"hi"}])") {
    return R"({"id":)" + common::quote(id) + R"(,"provider":)" + common::quote(provider) + R"(,"endpoint":)" +
           common::quote(endpoint) + R"(,"model":)" + common::quote(model) + R"(,"messages":)" + messages +
           R"(,"system":"sys"})";
  }

  // Runs one OpenAI-compatible request against `server`'s chat route.
  kernel::Reply generate_local(TestServer& server, const std::string& id = "r1") {
    return call("generate", args("ollama", server.base(), id));
  }

  // The texts of the generation-delta events for `id`, in order; fails the test on any other event.
  std::vector<std::string> deltas(const std::string& id = "r1") {
    std::vector<std::string> texts;
    for (const auto& [name, payload] :
         static_cast<platform::fake::RecordingEvents&>(*platform.events).events()) {
      EXPECT_EQ(name, "generation-delta");
      common::JsonDocument doc;
      EXPECT_TRUE(common::parse(payload, doc)) << payload;
      EXPECT_EQ(doc.MemberCount(), 2u) << payload;
      if (common::view_of(*common::find_member(doc, "id")) != id) continue;
      const std::string text(common::view_of(*common::find_member(doc, "text")));
      EXPECT_FALSE(text.empty());
      texts.push_back(text);
    }
    return texts;
  }

  bool wait_for_deltas(size_t count, const std::string& id = "r1") {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < limit) {
      if (deltas(id).size() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

std::string openai_delta(const std::string& content_json) {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" +
         content_json + R"(},"finish_reason":null}]})";
}

TEST(SseLine, DeeplyNestedJsonIsIgnoredWithoutExhaustingTheStack) {
  // A million open brackets: a recursive parser would need far more stack than a thread has.
  const auto outcome =
      providers::handle_line("data: " + std::string(1'000'000, '['), providers::Dialect::OpenAiCompatible);
  EXPECT_EQ(outcome.kind, providers::LineOutcome::Kind::Nothing);
  const auto nested = providers::handle_line(
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\",\"x\":" + std::string(200'000, '[') +
          std::string(200'000, ']') + "}}]}",
      providers::Dialect::OpenAiCompatible);
  EXPECT_EQ(nested.kind, providers::LineOutcome::Kind::Text);
  EXPECT_EQ(nested.text, "ok");
}

TEST(ProviderMessage, StaysOneBoundedLineAndNeverRepeatsAKey) {
  const auto said = [](std::string_view message) {
    return providers::with_provider_message("Failed.", "openrouter", message, {"k-123-secret"});
  };
  EXPECT_EQ(said(""), "Failed.");
  EXPECT_EQ(said(" \n\t "), "Failed.");
  EXPECT_EQ(said("line one\r\n\tline\x01two  "), "Failed. OpenRouter said: “line one line two”.");
  EXPECT_EQ(said("bad key k-123-secret, header Bearer abc and sk-proj-xyz"),
            "Failed. OpenRouter said: “bad key [hidden], header Bearer [hidden] and [hidden]”.");
  // Cut at 300 bytes, never inside a character.
  const std::string long_text = std::string(299, 'a') + "é and more";
  EXPECT_EQ(said(long_text), "Failed. OpenRouter said: “" + std::string(299, 'a') + "…”.");
  EXPECT_EQ(providers::with_provider_message("Failed.", "mystery", "x"), "Failed. The provider said: “x”.");
}

TEST_F(GenerateTest, StreamLinesAreSplitDecodedAndFilteredWhateverTheirFraming) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, split across two chunks below
  const std::string first = "data: " + openai_delta("\"caf\xC3\xA9 " + smile + "\"") + "\n";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"CR LF lines, no space after data:, comments, event lines, role-only and reasoning-only deltas",
       {{": keep-alive\r\n"},
        {"event: chunk\r\n"},
        {R"(data:{"choices":[{"delta":{"role":"assistant"}}]})"
         "\r\n\r\n"},
        {R"(data:   {"choices":[{"delta":{"reasoning_content":"thinking","reasoning":"x"}}]}   )"
         "\r\n"},
        {"data:" + openai_delta("\"one\"") + "\r\n\r\n"},
        {"data: " + openai_delta("\"\"") + "\r\n"},
        {"data:" + openai_delta("null") + "\r\n"},
        {"data: " + openai_delta("\" two\"") + "\r\n"}},
       {"one", " two"}},
      {"a line and a character split across chunks",
       {{first.substr(0, 10)},
        {first.substr(10, first.find(smile) + 2 - 10), 30ms},
        {first.substr(first.find(smile) + 2), 30ms},
        {"\n" + sse(openai_delta("\"next\""))}},
       {"caf\xC3\xA9 " + smile, "next"}},
      {"[DONE] before the end of the body, junk lines, a partial last line",
       {{sse(openai_delta("\"a\""))},
        {"data: [DONE]\n\n"},
        {"data: {not json\n"},
        {"data: {\"choices\":[]} trailing\n"},
        {"DATA: " + openai_delta("\"shouted\"") + "\n"},
        {"data: " + openai_delta("\"b\"") + "\n"},
        {"data: " + openai_delta("\"no line feed\"")}},
       {"a", "b"}},
      {"invalid UTF-8 becomes U+FFFD", {{"data: " + openai_delta("\"x\xFFy\"") + "\n"}}, {"x\xEF\xBF\xBDy"}},
      {"a lone surrogate escape becomes U+FFFD",
       {{"data: " + openai_delta(R"("x\udc00y\ud83d")") + "\n"}},
       {"x\xEF\xBF\xBDy\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.script("/v1/chat/completions", c.steps);
    const std::string id = std::string("case-") + c.name;
    auto reply = call("generate", args("ollama", server.base(), id));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, kComplete);
    EXPECT_EQ(deltas(id), c.expected);
  }
}

TEST_F(GenerateTest, EachDialectTakesItsTextFromARealisticStream) {
  TestServer server;
  ASSERT_TRUE(providers::save_key(keys(), "anthropic", "anthropic-key"));
  ASSERT_TRUE(providers::save_key(keys(), "google", "google-key"));
  ::setenv("LUMEN_ANTHROPIC_BASE_URL", (server.base() + "/anthropic/v1").c_str(), 1);
  ::setenv("LUMEN_GOOGLE_BASE_URL", (server.base() + "/google/v1beta").c_str(), 1);

  server.script(
      "/anthropic/v1/messages",
      {{"event: message_start\n" +
        sse(R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude","stop_reason":null,"usage":{"input_tokens":5,"output_tokens":1}}})")},
       {"event: content_block_start\n" +
        sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")},
       {"event: ping\n" + sse(R"({"type": "ping"})")},
       {"event: content_block_delta\n" +
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})")},
       {"event: content_block_delta\n" +
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", world"}})")},
       {"event: content_block_delta\n" +
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})")},
       {"event: content_block_stop\n" + sse(R"({"type":"content_block_stop","index":0})")},
       {"event: message_delta\n" +
        sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})")},
       {"event: message_stop\n" + sse(R"({"type":"message_stop"})")}});
  server.script(
      "/google/v1beta/models/gemini-x:streamGenerateContent",
      {{sse(
           R"({"candidates":[{"content":{"parts":[{"text":"Let me think.","thought":true},{"text":"Answer"},{"text":" part","thought":false},{"inlineData":{}}],"role":"model"},"index":0}]})")},
       {sse(R"({"usageMetadata":{"promptTokenCount":3},"modelVersion":"gemini-x"})")},
       {sse(
           R"({"candidates":[{"content":{"parts":[{"text":" two","thought":"true"}],"role":"model"},"finishReason":"STOP"}]})")},
       {sse(R"({"candidates":[{"finishReason":"STOP"}]})")}});

  auto anthropic = call("generate", args("anthropic", "", "a", "claude-x"));
  ASSERT_TRUE(anthropic) << anthropic.error();
  EXPECT_EQ(deltas("a"), (std::vector<std::string>{"Hello", ", world"}));

  auto google = call("generate", args("google", "", "g", "gemini-x"));
  ASSERT_TRUE(google) << google.error();
  EXPECT_EQ(deltas("g"), (std::vector<std::string>{"Answer part", " two"}));

  // Each request went out with its dialect's URL, credentials and content type.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/anthropic/v1/messages");
  EXPECT_EQ(header(seen[0], "x-api-key"), std::string("anthropic-key"));
  EXPECT_EQ(header(seen[0], "anthropic-version"), std::string("2023-06-01"));
  EXPECT_EQ(header(seen[0], "Content-Type"), std::string("application/json"));
  EXPECT_EQ(seen[1].path, "/google/v1beta/models/gemini-x:streamGenerateContent");
  EXPECT_EQ(header(seen[1], "x-goog-api-key"), std::string("google-key"));
  EXPECT_EQ(header(seen[1], "Authorization"), "<absent>");
}

// Streams shaped as the providers send them (their documentation and their SDKs' recorded streams): how each
// dialect says a reply ended well, failed, was refused or blocked, was cut at the token limit, or held
// nothing.
TEST_F(GenerateTest, EachDialectReportsHowItsReplyEnded) {
  ASSERT_TRUE(providers::save_key(keys(), "anthropic", "anthropic-key"));
  ASSERT_TRUE(providers::save_key(keys(), "google", "google-key"));
  ASSERT_TRUE(providers::save_key(keys(), "openai", "openai-key"));

  const auto anthropic_event = [](const std::string& type, const std::string& json) {
    return "event: " + type + "\n" + sse(json);
  };
  const std::string a_start = anthropic_event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})");
  const std::string a_block = anthropic_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const std::string a_text = anthropic_event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Photosynthesis"}})");
  const std::string a_block_stop =
      anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  const auto a_end = [&](const std::string& reason) {
    return anthropic_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + reason +
                                                R"(","stop_sequence":null},"usage":{"output_tokens":9}})") +
           anthropic_event("message_stop", R"({"type":"message_stop"})");
  };

  const auto g_chunk = [](const std::string& text, const std::string& finish) {
    return sse(
        R"({"candidates": [{"content": {"parts": [{"text": ")" + text + R"("}],"role": "model"})" +
        (finish.empty() ? "" : R"(,"finishReason": ")" + finish + "\"") +
        R"(,"index": 0}],"usageMetadata": {"promptTokenCount": 9,"totalTokenCount": 12},"modelVersion": "gemini-x"})");
  };
  const std::string g_error =
      "{\n  \"error\": {\n    \"code\": 503,\n    \"message\": \"The model is overloaded. Please try again "
      "later.\",\n    \"status\": \"UNAVAILABLE\"\n  }\n}\n";

  const auto o_chunk = [](const std::string& delta, const std::string& finish) {
    return sse(
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-x","choices":[{"index":0,"delta":)" +
        delta + R"(,"logprobs":null,"finish_reason":)" + finish + "}]}");
  };
  const std::string o_role = o_chunk(R"({"role":"assistant","content":""})", "null");
  const std::string o_text = o_chunk(R"({"content":"Photosynthesis"})", "null");
  const std::string o_done = "data: [DONE]\n\n";

  const std::string kept = " Your partial response is preserved.";
  const struct {
    const char* name;
    const char* provider;
    std::vector<Step> steps;
    std::string expected;  // empty: success
    std::vector<std::string> deltas;
  } cases[] = {
      {"anthropic success",
       "anthropic",
       {{a_start + a_block + a_text + a_block_stop + a_end("end_turn")}},
       "",
       {"Photosynthesis"}},
      {"anthropic error event",
       "anthropic",
       {{a_start + a_block + a_text},
        {anthropic_event("error",
                         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}},
       std::string(kProviderError) + " Anthropic said: “Overloaded”.",
       {"Photosynthesis"}},
      {"anthropic refusal",
       "anthropic",
       {{a_start + a_block + a_text + a_block_stop + a_end("refusal")}},
       "Anthropic declined to answer (refusal)." + kept,
       {"Photosynthesis"}},
      {"anthropic token limit",
       "anthropic",
       {{a_start + a_block + a_text + a_block_stop + a_end("max_tokens")}},
       "Anthropic cut the reply off at its length limit (max_tokens)." + kept,
       {"Photosynthesis"}},
      {"anthropic empty",
       "anthropic",
       {{a_start + a_end("end_turn")}},
       "Anthropic ended the reply without any text.",
       {}},

      {"google success",
       "google",
       {{g_chunk("Photo", "")}, {g_chunk("synthesis", "STOP")}},
       "",
       {"Photo", "synthesis"}},
      {"google error outside the data framing",
       "google",
       {{g_chunk("Photo", "")}, {g_error}},
       std::string(kProviderError) +
           " Google said: “The model is overloaded. Please try again later. (UNAVAILABLE)”.",
       {"Photo"}},
      {"google safety",
       "google",
       {{g_chunk("Photo", "")},
        {sse(
            R"({"candidates": [{"content": {"parts": [{"text": ""}],"role": "model"},"finishReason": "SAFETY","index": 0,"safetyRatings": [{"category": "HARM_CATEGORY_HARASSMENT","probability": "HIGH","blocked": true}]}]})")}},
       "Google declined to answer (SAFETY)." + kept,
       {"Photo"}},
      {"google recitation",
       "google",
       {{g_chunk("Photo", "RECITATION")}},
       "Google declined to answer (RECITATION)." + kept,
       {"Photo"}},
      {"google blocked prompt",
       "google",
       {{sse(
           R"({"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"},"usageMetadata": {"promptTokenCount": 8,"totalTokenCount": 8},"modelVersion": "gemini-x"})")}},
       "Google blocked this request (PROHIBITED_CONTENT).",
       {}},
      {"google token limit",
       "google",
       {{g_chunk("Photo", "")}, {g_chunk("synthesis", "MAX_TOKENS")}},
       "Google cut the reply off at its length limit (MAX_TOKENS)." + kept,
       {"Photo", "synthesis"}},
      {"google thoughts only, then the token limit",
       "google",
       {{sse(
           R"({"candidates": [{"content": {"parts": [{"text": "Thinking.","thought": true}],"role": "model"},"finishReason": "MAX_TOKENS","index": 0}]})")}},
       "Google cut the reply off at its length limit (MAX_TOKENS).",
       {}},
      {"google empty",
       "google",
       {{sse(R"({"candidates": [{"finishReason": "STOP","index": 0}]})")}},
       "Google ended the reply without any text.",
       {}},

      {"openai success",
       "openai",
       {{o_role + o_text + o_chunk("{}", R"("stop")") + o_done}},
       "",
       {"Photosynthesis"}},
      {"openrouter-style error chunk",
       "openai",
       {{o_role + o_text},
        {sse(
            R"({"id":"gen-1","object":"chat.completion.chunk","created":1,"model":"x","error":{"code":502,"message":"Upstream provider returned error"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})")}},
       std::string(kProviderError) + " OpenAI said: “Upstream provider returned error”.",
       {"Photosynthesis"}},
      {"openai content filter",
       "openai",
       {{o_role + o_text + o_chunk("{}", R"("content_filter")") + o_done}},
       "OpenAI declined to answer (content_filter)." + kept,
       {"Photosynthesis"}},
      {"openai token limit",
       "openai",
       {{o_role + o_text + o_chunk("{}", R"("length")") + o_done}},
       "OpenAI cut the reply off at its length limit (length)." + kept,
       {"Photosynthesis"}},
      {"openai empty",
       "openai",
       {{o_role + o_chunk("{}", R"("stop")") + o_done}},
       "OpenAI ended the reply without any text.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    ::setenv("LUMEN_ANTHROPIC_BASE_URL", (server.base() + "/anthropic/v1").c_str(), 1);
    ::setenv("LUMEN_GOOGLE_BASE_URL", (server.base() + "/google/v1beta").c_str(), 1);
    ::setenv("LUMEN_OPENAI_BASE_URL", (server.base() + "/openai/v1").c_str(), 1);
    const std::string provider = c.provider;
    const std::string route = provider == "anthropic" ? "/anthropic/v1/messages"
                              : provider == "google"  ? "/google/v1beta/models/gemini-x:streamGenerateContent"
                                                      : "/openai/v1/chat/completions";
    server.script(route, c.steps);
    const std::string id = std::string("case-") + c.name;
    auto reply = call("generate", args(provider, "", id, provider == "google" ? "gemini-x" : "model-x"));
    if (c.expected.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, kComplete);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.expected);
    }
    EXPECT_EQ(deltas(id), c.deltas);
  }
}

// A failure status comes with the provider's own message, read from a bounded start of its body; keys are
// never repeated.
TEST_F(GenerateTest, FailureStatusesCarryWhatTheProviderSaid) {
  ASSERT_TRUE(providers::save_key(keys(), "anthropic", "anthropic-key"));
  ASSERT_TRUE(providers::save_key(keys(), "google", "google-key"));
  ASSERT_TRUE(providers::save_key(keys(), "openai", "my-plain-openai-key"));
  ASSERT_TRUE(providers::save_key(keys(), "openrouter", "openrouter-key"));
  const std::string check = ". Check your model, API key, and account limits.";
  const struct {
    const char* provider;
    std::string route;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"openai", "/openai/v1/chat/completions", 401,
       R"({"error":{"message":"Incorrect API key provided: my-plain-openai-key. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       "Provider returned HTTP 401 Unauthorized" + check +
           " OpenAI said: “Incorrect API key provided: [hidden]. You can find your API key at "
           "https://platform.openai.com/account/api-keys.”."},
      {"anthropic", "/anthropic/v1/messages", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.content.0.text: text content blocks must be non-empty"},"request_id":"req_011"})",
       "Provider returned HTTP 400 Bad Request" + check +
           " Anthropic said: “messages.1.content.0.text: text content blocks must be non-empty”."},
      {"anthropic", "/anthropic/v1/messages", 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":null})",
       "Provider returned HTTP 529 Overloaded" + check + " Anthropic said: “Overloaded”."},
      {"google", "/google/v1beta/models/gemini-x:streamGenerateContent", 400,
       "{\n  \"error\": {\n    \"code\": 400,\n    \"message\": \"API key not valid. Please pass a valid API "
       "key.\",\n"
       "    \"status\": \"INVALID_ARGUMENT\",\n    \"details\": [\n      {\n        \"@type\": "
       "\"type.googleapis.com/google.rpc.ErrorInfo\",\n        \"reason\": \"API_KEY_INVALID\"\n      }\n    "
       "]\n  }\n}\n",
       "Provider returned HTTP 400 Bad Request" + check +
           " Google said: “API key not valid. Please pass a valid API key. (INVALID_ARGUMENT)”."},
      {"openrouter", "/openrouter/api/v1/chat/completions", 402,
       R"({"error":{"code":402,"message":"Insufficient credits.\nAdd more using https://openrouter.ai/settings/credits"}})",
       "Provider returned HTTP 402 Payment Required" + check +
           " OpenRouter said: “Insufficient credits. Add more using "
           "https://openrouter.ai/settings/credits”."},
      {"openai", "/openai/v1/chat/completions", 502, "<html><body>Bad gateway</body></html>",
       "Provider returned HTTP 502 Bad Gateway" + check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TestServer server;
    ::setenv("LUMEN_ANTHROPIC_BASE_URL", (server.base() + "/anthropic/v1").c_str(), 1);
    ::setenv("LUMEN_GOOGLE_BASE_URL", (server.base() + "/google/v1beta").c_str(), 1);
    ::setenv("LUMEN_OPENAI_BASE_URL", (server.base() + "/openai/v1").c_str(), 1);
    ::setenv("LUMEN_OPENROUTER_BASE_URL", (server.base() + "/openrouter/api/v1").c_str(), 1);
    server.script(c.route, {{c.body}}, c.status, "application/json");
    auto reply =
        call("generate", args(c.provider, "", "e", c.provider == std::string("google") ? "gemini-x" : "m"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected);
    EXPECT_EQ(deltas("e"), std::vector<std::string>{});
    // The request named the program and its version.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(header(server.requests()[0], "User-Agent"), "Lumen/" LUMEN_VERSION);
  }

  // LM Studio with its token requirement on says what to do about it.
  TestServer local;
  local.script("/v1/chat/completions", {{R"({"error":"Malformed LM Studio API token provided: undefined"})"}},
               401, "application/json");
  auto token = call("generate", args("lmstudio", local.base(), "t"));
  ASSERT_FALSE(token);
  EXPECT_EQ(
      token.error(),
      "LM Studio requires an API token on this server (HTTP 401 Unauthorized). Lumen sends no token to local "
      "servers: turn off the token requirement in LM Studio's server settings. LM Studio said: “Malformed LM "
      "Studio API token provided: undefined”.");

  // A failure whose body goes on and on is answered once the start of it is in, not when it ends.
  commands->provider_limits.chunk_timeout = 60s;
  TestServer endless;
  endless.script("/v1/chat/completions",
                 {{R"({"error":{"message":"Too many requests"}})" + std::string(70'000, ' ')}, {"", 60s}},
                 429, "application/json");
  auto endless_reply = start("generate", args("ollama", endless.base(), "endless"));
  ASSERT_EQ(endless_reply.wait_for(5s), std::future_status::ready)
      << "the failure's body was read to its end";
  auto endless_result = endless_reply.get();
  ASSERT_FALSE(endless_result);
  EXPECT_EQ(endless_result.error(),
            "Provider returned HTTP 429 Too Many Requests" + check + " Ollama said: “Too many requests”.");
}

TEST_F(GenerateTest, ABodyOfExactlyFortyMillionBytesIsSentAsPrepared) {
  TestServer server;
  ASSERT_TRUE(providers::save_key(keys(), "openai", "openai-key"));
  ::setenv("LUMEN_OPENAI_BASE_URL", (server.base() + "/v1").c_str(), 1);
  server.script("/v1/chat/completions", {{sse(openai_delta("\"ok\""))}});

  // The body around one long message text; the call is built in one buffer, as the page's would arrive.
  const std::string head =
      R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":[{"type":"text","text":")";
  const std::string tail = R"("}]}],"stream":true})";
  const std::size_t padding = 40'000'000 - head.size() - tail.size();
  std::string call_text = R"({"id":1,"cmd":"generate","args":{"id":"big","provider":"openai","endpoint":"",)"
                          R"("model":"m","system":"sys","messages":[{"text":")";
  call_text.reserve(call_text.size() + padding + 16);
  call_text.append(padding, 'x');
  call_text += R"("}]}})";
  auto parsed = kernel::parse_call(std::move(call_text));
  ASSERT_TRUE(parsed);
  std::promise<kernel::Reply> answer;
  backend->dispatch(std::move(*parsed), [&](const kernel::Call&, kernel::Reply r) { answer.set_value(r); });
  auto reply = answer.get_future().get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(deltas("big"), std::vector<std::string>{"ok"});

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& body = seen[0].body;  // compared in parts: a failure must not print 40 MB
  ASSERT_EQ(body.size(), 40'000'000u);
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  EXPECT_EQ(body.find_first_not_of('x', head.size()), body.size() - tail.size());
  EXPECT_EQ(header(seen[0], "Authorization"), "Bearer openai-key");
}

TEST_F(GenerateTest, EndingsAnswerTheirOwnSentence) {
  const std::string delta = sse(openai_delta("\"partial\""));
  const struct {
    const char* name;
    std::vector<Step> steps;
    int status;
    std::string expected;
    std::vector<std::string> deltas;
  } cases[] = {
      {"error member, even null",
       {{delta}, {sse(R"({"error":null})")}, {delta}},
       200,
       kProviderError,
       {"partial"}},
      {"an error member that is a string",
       {{delta}, {sse(R"({"error":"model runner has unexpectedly stopped"})")}},
       200,
       std::string(kProviderError) + " Ollama said: “model runner has unexpectedly stopped”.",
       {"partial"}},
      {"no data line at all",
       {{": just a comment\n\nevent: ping\n"}},
       200,
       "Ollama ended the reply without any text.",
       {}},
      {"quiet longer than the chunk timer",
       {{delta}, {delta, 1500ms}},
       200,
       "Provider timed out",
       {"partial"}},
      {"a line longer than the pending buffer",
       {{delta}, {"data: " + std::string(3000, 'x'), 30ms}, {std::string(1200, 'x') + "\n", 30ms}},
       200,
       "Provider event was too large",
       {"partial"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.script("/v1/chat/completions", c.steps, c.status);
    const std::string id = std::string("case-") + c.name;
    auto reply = generate_local(server, id);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected);
    EXPECT_EQ(deltas(id), c.deltas);
    EXPECT_EQ(backend->runtime().stop_table.size(), 0u);
  }
}

TEST_F(GenerateTest, KeepAliveLinesKeepAQuietStreamAlive) {
  TestServer server;
  std::vector<Step> steps = {{sse(openai_delta("\"start\""))}};
  for (int i = 0; i < 5; ++i) steps.push_back({": keep-alive\n", 150ms});  // 0.75 s in all, timer is 0.4 s
  steps.push_back({sse(openai_delta("\" end\""))});
  server.script("/v1/chat/completions", steps);
  auto reply = generate_local(server);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(deltas(), (std::vector<std::string>{"start", " end"}));
}

TEST_F(GenerateTest, ARedirectIsAnAnswerNotFollowed) {
  TestServer server;
  server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", server.base() + "/v1/elsewhere");
  });
  server.script("/v1/elsewhere", {{sse(openai_delta("\"followed\""))}});
  auto reply = generate_local(server);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "Provider returned HTTP 301 Moved Permanently. Check your model, API key, and account limits.");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(GenerateTest, StopEndsAStreamingRequestAtOnce) {
  TestServer server;
  // After the first piece the server goes quiet for longer than the test would wait; only stop can end it.
  commands->provider_limits.chunk_timeout = 60s;
  server.script("/v1/chat/completions", {{sse(openai_delta("\"first\""))}, {"", 60s}});
  auto reply = start("generate", args("ollama", server.base()));
  ASSERT_TRUE(wait_for_deltas(1));
  EXPECT_EQ(backend->runtime().stop_table.size(), 1u);

  ASSERT_TRUE(call("stop", R"({"id":"r1"})"));
  ASSERT_EQ(reply.wait_for(2s), std::future_status::ready) << "stop did not end the request";
  auto result = reply.get();
  ASSERT_FALSE(result) << *result;
  EXPECT_EQ(result.error(), kStopped);
  EXPECT_EQ(deltas(), std::vector<std::string>{"first"});
  EXPECT_EQ(backend->runtime().stop_table.size(), 0u);
}

TEST_F(GenerateTest, StopEndsARequestStillWaitingForItsAnswer) {
  testing::SilentListener silent;  // accepts the connection and never says a word
  auto reply = start("generate", args("lmstudio", silent.base(), "waiting"));
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (backend->runtime().stop_table.size() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // well into the wait for the response head
  ASSERT_EQ(reply.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(call("stop", R"({"id":"waiting"})"));
  ASSERT_EQ(reply.wait_for(2s), std::future_status::ready) << "stop did not end the request";
  auto result = reply.get();
  ASSERT_FALSE(result) << *result;
  EXPECT_EQ(result.error(), kStopped);
  EXPECT_EQ(backend->runtime().stop_table.size(), 0u);
}

TEST_F(GenerateTest, FailuresBeforeTheStreamSendNothingAndLeaveNoEntry) {
  TestServer server;
  server.script("/v1/chat/completions", {{sse(openai_delta("\"x\""))}});
  ::setenv("LUMEN_OPENAI_BASE_URL", (server.base() + "/v1").c_str(), 1);
  const struct {
    std::string args;
    std::string expected;
  } cases[] = {
      {args("ollama", server.base(), "r1", " \t "), "Choose a model first."},
      {args("openai", "", "r1", "gpt"), "Save this provider’s API key in Settings."},
      {args("ollama", server.base(), "r1", "sk-abc"),
       "Choose a model from the model list. An API key cannot be used as a model ID."},
      {args("nobody", "", "r1"), "Unknown provider"},
  };
  for (const auto& c : cases) {
    auto reply = call("generate", c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.expected);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(backend->runtime().stop_table.size(), 0u);

  // Nothing listens on the silent listener's neighbour once it is gone: the sentence says what to check, with
  // the client's own words after it.
  std::string closed;
  {
    testing::SilentListener gone;
    closed = gone.base();
  }
  auto refused = call("generate", args("ollama", closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(
                "Nothing answered at " + closed + ": start Ollama there, or check the address (", 0),
            0u)
      << refused.error();
  EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().substr(refused.error().size() - 2), ").");
}

TEST_F(GenerateTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto reply = call("generate",
                    R"({"id":"r1","provider":"ollama","endpoint":"","model":"m","messages":{},"system":""})");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("messages"), std::string::npos) << reply.error();
}

}  // namespace
}  // namespace lumen
