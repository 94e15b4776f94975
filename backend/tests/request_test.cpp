#include <gtest/gtest.h>
#include <rapidjson/writer.h>

#include <cstdlib>

#include "platform/memory_credential_store.h"
#include "providers/keys.h"
#include "providers/request.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kKeyAsModel =
    "Choose a model from the model list. An API key cannot be used as a model ID.";

// One conversation exercising every rule of the conversion: defaults for missing and mistyped members, the
// selected-text block, named and unnamed documents, images with and without a type, a PDF's own bytes (left
// out), a rendered page that brings both its text and its image, escapes and non-ASCII text, and a value with
// nothing to send (left out).
constexpr const char* kMessages = R"([
  {"role":"user","text":"Héllo \"q\"\n","context":"picked","attachments":[
    {"name":"notes.txt","text":"first doc"},
    {"text":"second doc","name":7},
    {"data":"AAAA","mime":"image/jpeg"},
    {"data":"JVBE","mime":"application/pdf"},
    {"data":"BBBB"},
    {"name":"page 1","text":"page text","data":"CCCC","mime":"image/png"},
    "not an attachment"
  ]},
  {"role":"assistant","text":"Sure, a longer line.\t\u0001\\ then more\u001f"},
  {"text":"no role","attachments":"not a list"},
  {"role":"system","context":""},
  42
])";

constexpr const char* kFirstText =
    R"("Héllo \"q\"\n\n\nSelected text:\npicked\n\nDocument: notes.txt\nfirst doc\n\nDocument: Document\nsecond doc\n\nDocument: page 1\npage text")";

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const ProviderInfo& p : provider_table()) {
      if (p.base_env != nullptr) ::unsetenv(p.base_env);
    }
    ASSERT_TRUE(common::parse(kMessages, messages));
  }

  std::expected<PreparedRequest, std::string> prepare(std::string_view provider, std::string_view endpoint,
                                                      std::string_view model, const common::JsonValue& list) {
    return prepare_generation_request(store, provider, endpoint, model, list, "Be brief.");
  }

  platform::MemoryCredentialStore store;
  common::JsonDocument messages;
};

// The body is compared as parsed JSON (member order is free), and it must also be compact text with UTF-8
// written as itself: RapidJSON writes exactly that, so writing the parsed body again must give the same
// bytes.
void expect_body(const std::string& body, const std::string& golden) {
  common::JsonDocument actual, expected;
  ASSERT_TRUE(common::parse(body, actual)) << body;
  ASSERT_TRUE(common::parse(golden, expected)) << golden;
  EXPECT_TRUE(actual == expected) << "body:   " << body << "\ngolden: " << golden;
  rapidjson::StringBuffer again;
  rapidjson::Writer<rapidjson::StringBuffer> writer(again);
  actual.Accept(writer);
  EXPECT_EQ(std::string(again.GetString(), again.GetSize()), body);
}

TEST_F(RequestTest, OpenAiCompatibleBodyLeadsWithTheSystemMessageAndSendsNothingElse) {
  auto request = prepare("openai", "", "gpt-x", messages);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url, "https://api.openai.com/v1/chat/completions");
  const std::string image = R"({"type":"image_url","image_url":{"url":"data:image/)";
  expect_body(
      request->body,
      std::string(R"({"model":"gpt-x","stream":true,"messages":[)") +
          R"({"role":"system","content":"Be brief."},)" +
          R"({"role":"user","content":[{"type":"text","text":)" + kFirstText + "}," + image +
          R"(jpeg;base64,AAAA"}},)" + image + R"(png;base64,BBBB"}},)" + image + R"(png;base64,CCCC"}}]},)" +
          R"({"role":"assistant","content":[{"type":"text","text":"Sure, a longer line.\t\u0001\\ then more\u001f"}]},)" +
          R"({"role":"user","content":[{"type":"text","text":"no role"}]},)" +
          R"({"role":"system","content":[{"type":"text","text":"\n\nSelected text:\n"}]}]})");
  EXPECT_NE(request->body.find("Héllo"), std::string::npos);
}

TEST_F(RequestTest, AnthropicBodyCarriesSystemAndTokenLimitBesideTheMessages) {
  ASSERT_TRUE(save_key(store, "anthropic", "anthropic-key"));
  auto request = prepare("anthropic", "ignored", "claude-x", messages);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url, "https://api.anthropic.com/v1/messages");
  const std::string image = R"({"type":"image","source":{"type":"base64","media_type":"image/)";
  expect_body(
      request->body,
      std::string(R"({"model":"claude-x","system":"Be brief.","max_tokens":8192,"stream":true,)") +
          R"("messages":[{"role":"user","content":[{"type":"text","text":)" + kFirstText + "}," + image +
          R"(jpeg","data":"AAAA"}},)" + image + R"(png","data":"BBBB"}},)" + image +
          R"(png","data":"CCCC"}}]},)" +
          R"({"role":"assistant","content":[{"type":"text","text":"Sure, a longer line.\t\u0001\\ then more\u001f"}]},)" +
          R"({"role":"user","content":[{"type":"text","text":"no role"}]},)" +
          R"({"role":"system","content":[{"type":"text","text":"\n\nSelected text:\n"}]}]})");
}

TEST_F(RequestTest, GoogleBodyUsesSystemInstructionAndOnlyUserAndModelRoles) {
  auto request = prepare("google", "", "models/gemini-2.5_flash.x", messages);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url,
            "https://generativelanguage.googleapis.com/v1beta/models/models/gemini-2.5_flash.x"
            ":streamGenerateContent?alt=sse");
  const std::string image = R"({"inlineData":{"mimeType":"image/)";
  expect_body(request->body,
              std::string(R"({"systemInstruction":{"parts":[{"text":"Be brief."}]},"contents":[)") +
                  R"({"role":"user","parts":[{"text":)" + kFirstText + "}," + image +
                  R"(jpeg","data":"AAAA"}},)" + image + R"(png","data":"BBBB"}},)" + image +
                  R"(png","data":"CCCC"}}]},)" +
                  R"({"role":"model","parts":[{"text":"Sure, a longer line.\t\u0001\\ then more\u001f"}]},)" +
                  R"({"role":"user","parts":[{"text":"no role"},{"text":"\n\nSelected text:\n"}]}]})");
}

TEST_F(RequestTest, UrlsFollowTheProviderAndTheTypedAddress) {
  const struct {
    const char* provider;
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"ollama", "http://127.0.0.1:11434", "http://127.0.0.1:11434/v1/chat/completions"},
      {"ollama", "http://127.0.0.1:11434/v1//", "http://127.0.0.1:11434/v1/chat/completions"},
      {"lmstudio", "http://h:1234/api", "http://h:1234/api/v1/chat/completions"},
      {"lmstudio", "http://h:1234/V1", "http://h:1234/V1/v1/chat/completions"},
      {"openrouter", "http://ignored", "https://openrouter.ai/api/v1/chat/completions"},
  };
  common::JsonDocument none;
  none.SetArray();
  for (const auto& c : cases) {
    auto request = prepare(c.provider, c.endpoint, "m", none);
    ASSERT_TRUE(request) << c.provider << " " << c.endpoint << ": " << request.error();
    EXPECT_EQ(request->url, c.url) << c.provider << " " << c.endpoint;
  }

  ::setenv("LUMEN_ANTHROPIC_BASE_URL", "http://127.0.0.1:9/mock/v1/", 1);
  auto overridden = prepare("anthropic", "", "m", none);
  ::unsetenv("LUMEN_ANTHROPIC_BASE_URL");
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->url, "http://127.0.0.1:9/mock/v1/messages");
}

TEST_F(RequestTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
  ASSERT_TRUE(save_key(store, "openai", "plain-secret"));
  const struct {
    const char* provider;
    const char* endpoint;
    const char* model;
    std::string_view expected;  // empty: prepared
  } cases[] = {
      {"openai", "", "sk-proj-123", kKeyAsModel},
      {"ollama", "", "  SK-abc", kKeyAsModel},  // before the address is looked at
      {"google", "", "AIzaSyExample", kKeyAsModel},
      {"mystery", "", "Bearer x", kKeyAsModel},
      {"openai", "", "plain-secret", kKeyAsModel},
      {"openai", "", "Plain-secret", ""},
      {"openai", "", "plain-secret ", ""},
      {"mystery", "", "m", "Unknown provider"},
      {"ollama", "", "llama3", "Enter a valid local server URL"},
      {"lmstudio", "ftp://127.0.0.1", "m", "Use an HTTP or HTTPS server URL without credentials."},
      {"google", "", "gemini:pro", "Invalid model ID"},
      {"google", "", "gemini pro", "Invalid model ID"},
      {"google", "", "gemini..pro", "Invalid model ID"},
      {"google", "", "gémini", "Invalid model ID"},
      {"ollama", "http://127.0.0.1:11434", "gemini..pro: x", ""},
      {"anthropic", "", "claude", ""},  // no key: reported only when credentials are applied
  };
  for (const auto& c : cases) {
    auto request = prepare(c.provider, c.endpoint, c.model, messages);
    if (c.expected.empty()) {
      EXPECT_TRUE(request) << c.provider << " / " << c.model << ": " << request.error();
    } else {
      ASSERT_FALSE(request) << c.provider << " / " << c.model;
      EXPECT_EQ(request.error(), c.expected) << c.provider << " / " << c.model;
    }
  }
}

// A reply stored complete but empty (and one of white space only) would be sent as an empty text block, which
// providers refuse for every later turn: it is left out, and the user turns around it become one.
TEST_F(RequestTest, EmptyTurnsAreLeftOutAndTheirNeighboursJoined) {
  common::JsonDocument list;
  ASSERT_TRUE(common::parse(R"([
    {"role":"user","text":"What is osmosis?","status":"complete"},
    {"role":"assistant","text":"","attachments":[],"status":"complete"},
    {"role":"user","text":"And diffusion?"},
    {"role":"assistant","text":" \n ","status":"complete"},
    {"role":"user","text":"  ","attachments":[{"data":"AAAA","mime":"image/png"}]},
    {"role":"assistant","text":"Both move particles."},
    {"role":"user","text":"Thanks"}
  ])",
                            list));
  ASSERT_TRUE(save_key(store, "anthropic", "anthropic-key"));
  const struct {
    const char* provider;
    std::string messages;  // the body's conversation
  } cases[] = {
      {"anthropic",
       R"([{"role":"user","content":[{"type":"text","text":"What is osmosis?"},{"type":"text","text":"And diffusion?"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Both move particles."}]},)"
       R"({"role":"user","content":[{"type":"text","text":"Thanks"}]}])"},
      {"google",
       R"([{"role":"user","parts":[{"text":"What is osmosis?"},{"text":"And diffusion?"},)"
       R"({"inlineData":{"mimeType":"image/png","data":"AAAA"}}]},)"
       R"({"role":"model","parts":[{"text":"Both move particles."}]},{"role":"user","parts":[{"text":"Thanks"}]}])"},
      {"openai",
       R"([{"role":"system","content":"Be brief."},)"
       R"({"role":"user","content":[{"type":"text","text":"What is osmosis?"},{"type":"text","text":"And diffusion?"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Both move particles."}]},)"
       R"({"role":"user","content":[{"type":"text","text":"Thanks"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto request = prepare(c.provider, "", "m", list);
    ASSERT_TRUE(request) << request.error();
    common::JsonDocument body, expected;
    ASSERT_TRUE(common::parse(request->body, body));
    ASSERT_TRUE(common::parse(c.messages, expected));
    const char* member = c.provider == std::string("google") ? "contents" : "messages";
    EXPECT_TRUE(*common::find_member(body, member) == expected) << request->body;
  }
}

TEST_F(RequestTest, AnthropicSizeLimitsAreCheckedBeforeSending) {
  // Texts and images are held outside the documents, so no large JSON text is written or parsed.
  std::string image, text;
  const auto conversation = [&](common::JsonDocument& list) {
    list.SetArray();
    common::JsonValue attachment(rapidjson::kObjectType);
    attachment.AddMember("data", rapidjson::StringRef(image.data(), image.size()), list.GetAllocator());
    common::JsonValue attachments(rapidjson::kArrayType);
    attachments.PushBack(attachment, list.GetAllocator());
    common::JsonValue message(rapidjson::kObjectType);
    message.AddMember("text", rapidjson::StringRef(text.data(), text.size()), list.GetAllocator());
    message.AddMember("attachments", attachments, list.GetAllocator());
    list.PushBack(message, list.GetAllocator());
  };
  common::JsonDocument list;

  image.assign(5 * 1024 * 1024, 'A');  // exactly the most Anthropic takes
  text = "look";
  conversation(list);
  EXPECT_TRUE(prepare("anthropic", "", "m", list));

  image += 'A';
  conversation(list);
  auto image_over = prepare("anthropic", "", "m", list);
  ASSERT_FALSE(image_over);
  EXPECT_EQ(
      image_over.error(),
      "An image in this conversation is over 5 MB, more than Anthropic accepts. Start a new conversation, or "
      "choose another provider for this one.");
  EXPECT_TRUE(prepare("openai", "", "m", list)) << "other providers take larger images";

  image = "AAAA";
  text.assign(33'000'000, 'a');
  conversation(list);
  auto request_over = prepare("anthropic", "", "m", list);
  ASSERT_FALSE(request_over);
  EXPECT_EQ(request_over.error(),
            "This request is over 32 MB, more than Anthropic accepts. Remove some attachments or start a new "
            "conversation.");
  EXPECT_TRUE(prepare("google", "", "m", list));
}

TEST(JsonOut, EveryAsciiByteSurvivesAtEveryOffset) {
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      const std::string text = std::string(offset, 'a') + static_cast<char>(byte) + std::string(9, 'b');
      std::string json;
      JsonOut out(json);
      out.begin_array();
      out.string(text);
      out.begin_string();
      out.string_piece(text.substr(0, offset));
      out.string_piece(text.substr(offset));
      out.end_string();
      out.end_array();
      common::JsonDocument doc;
      ASSERT_TRUE(common::parse(json, doc)) << json;
      ASSERT_EQ(common::view_of(doc[0]), text) << byte << " at " << offset;
      ASSERT_EQ(common::view_of(doc[1]), text) << byte << " at " << offset;
    }
  }
}

TEST_F(RequestTest, ExactlyFortyMillionBytesIsAllowedAndOneMoreIsRefused) {
  // The text is held outside the document, so no 40 MB JSON text is ever written or parsed.
  std::string text;
  const auto with_text = [&](std::size_t length) {
    text.assign(length, 'a');
    common::JsonDocument list;
    list.SetArray();
    common::JsonValue message(rapidjson::kObjectType);
    message.AddMember("text", rapidjson::StringRef(text.data(), text.size()), list.GetAllocator());
    list.PushBack(message, list.GetAllocator());
    return prepare("openai", "", "gpt-x", list);
  };
  auto one = with_text(1);
  ASSERT_TRUE(one);
  const std::size_t fixed = one->body.size() - 1;

  auto at_limit = with_text(kMaxRequestBodyBytes - fixed);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), 40'000'000u);

  auto over = with_text(kMaxRequestBodyBytes - fixed + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "This request is over 40 MB. Remove some attachments.");
}

}  // namespace
}  // namespace lumen::providers
