#include "providers/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/memory_credential_store.h"

namespace lumen::providers {
namespace {

using platform::MemoryCredentialStore;

constexpr const char* kNoKey = "Save this provider’s API key in Settings.";
constexpr const char* kTooLong =
    "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
constexpr const char* kBadLocalUrl = "Enter a valid local server URL";
constexpr const char* kBadScheme = "Use an HTTP or HTTPS server URL without credentials.";

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Sets an environment variable for one test and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Counts reads so a test can tell whether an operation looked in the store at all.
class CountingStore : public MemoryCredentialStore {
 public:
  std::expected<std::string, std::string> read(const std::string& target) override {
    ++reads;
    return MemoryCredentialStore::read(target);
  }
  int reads = 0;
};

// ---- provider_base_url, versioned_base
// ------------------------------------------------------------------------

struct BaseCase {
  const char* provider;
  const char* endpoint;
  const char* expected;  // the base URL, or the failure sentence when `fails`
  bool fails;
};

TEST(ProviderBaseUrl, LocalServersAndUnknownIds) {
  const BaseCase cases[] = {
      {"ollama", "http://localhost:11434", "http://localhost:11434", false},
      {"ollama", "http://localhost:11434///", "http://localhost:11434", false},
      // Kept as typed, not re-serialised: the host's case, the port and the path survive.
      {"lmstudio", "HTTP://LocalHost:1234/v1/", "HTTP://LocalHost:1234/v1", false},
      {"lmstudio", "https://gpu-box.lan:8443/api", "https://gpu-box.lan:8443/api", false},
      {"ollama", "http://user@localhost:11434", kBadScheme, true},
      {"ollama", "http://:secret@localhost:11434", kBadScheme, true},
      {"ollama", "http://user:secret@localhost:11434/", kBadScheme, true},
      {"ollama", "ftp://localhost/", kBadScheme, true},
      // A bare host and port parses with the host name as the scheme...
      {"ollama", "localhost:11434", kBadScheme, true},
      // ...but a scheme cannot start with a digit, so a bare numeric address does not parse at all.
      {"lmstudio", "127.0.0.1:1234", kBadLocalUrl, true},
      {"ollama", "", kBadLocalUrl, true},
      {"ollama", "///", kBadLocalUrl, true},
      {"lmstudio", "not a url", kBadLocalUrl, true},
      {"mistral", "http://localhost:11434", "Unknown provider", true},
      {"Ollama", "http://localhost:11434", "Unknown provider", true},
      {"", "", "Unknown provider", true},
  };
  for (const BaseCase& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " / " + c.endpoint);
    const auto base = provider_base_url(c.provider, c.endpoint);
    if (c.fails) {
      ASSERT_FALSE(base.has_value()) << *base;
      EXPECT_EQ(base.error(), c.expected);
    } else {
      ASSERT_TRUE(base.has_value()) << base.error();
      EXPECT_EQ(*base, c.expected);
    }
  }
}

TEST(ProviderBaseUrl, KeyProvidersUseTheirFixedBaseAndIgnoreTheEndpoint) {
  const BaseCase cases[] = {
      {"anthropic", "", "https://api.anthropic.com/v1", false},
      {"google", "not a url", "https://generativelanguage.googleapis.com/v1beta", false},
      {"openai", "http://localhost:11434", "https://api.openai.com/v1", false},
      {"openrouter", "ftp://x", "https://openrouter.ai/api/v1", false},
  };
  for (const BaseCase& c : cases) {
    SCOPED_TRACE(c.provider);
    ScopedEnv unset(find_provider(c.provider)->base_env, std::nullopt);
    EXPECT_EQ(provider_base_url(c.provider, c.endpoint), c.expected);
  }
}

TEST(ProviderBaseUrl, EnvironmentOverridesAreReadAtEveryCall) {
  {
    ScopedEnv env("LUMEN_OPENAI_BASE_URL", "http://127.0.0.1:8080/mock/v1//");
    EXPECT_EQ(provider_base_url("openai", ""), "http://127.0.0.1:8080/mock/v1");
    // Only the provider whose variable is set moves.
    ScopedEnv other("LUMEN_ANTHROPIC_BASE_URL", std::nullopt);
    EXPECT_EQ(provider_base_url("anthropic", ""), "https://api.anthropic.com/v1");
  }
  {
    ScopedEnv env("LUMEN_OPENAI_BASE_URL", "");
    EXPECT_EQ(provider_base_url("openai", ""), "https://api.openai.com/v1");
  }
  for (const char* bad : {"not a url", "ftp://proxy/v1", "https://me:hunter2@proxy.example/v1"}) {
    SCOPED_TRACE(bad);
    ScopedEnv env("LUMEN_GOOGLE_BASE_URL", bad);
    const auto base = provider_base_url("google", "");
    ASSERT_FALSE(base.has_value()) << "a bad override must not silently fall back to the public host";
    EXPECT_THAT(base.error(), testing::HasSubstr("LUMEN_GOOGLE_BASE_URL"));
    EXPECT_THAT(base.error(), testing::Not(testing::HasSubstr("hunter2")));
  }
}

// Every request to an overridden base carries the key: plain HTTP only while it stays on this machine.
TEST(ProviderBaseUrl, AnOverrideNeverSendsTheKeyUnencryptedToAnotherComputer) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.45.6.7/v1", true},
      {"http://0x7f.1:9/v1", true},  // the same loopback address, spelt otherwise
      {"http://localhost:11434/v1", true},
      {"http://[::1]:8080/v1", true},
      {"https://proxy.school.example/v1", true},
      {"http://proxy.school.example/v1", false},
      {"http://127.school.example/v1", false},
      {"http://10.0.0.5:8080/v1", false},
      {"http://[::2]/v1", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    ScopedEnv env("LUMEN_OPENROUTER_BASE_URL", url);
    const auto base = provider_base_url("openrouter", "");
    if (allowed) {
      EXPECT_TRUE(base.has_value()) << base.error();
    } else {
      ASSERT_FALSE(base.has_value());
      EXPECT_EQ(
          base.error(),
          "LUMEN_OPENROUTER_BASE_URL would send the API key unencrypted to another computer; use an HTTPS "
          "URL, or HTTP only to this computer.");
    }
  }
}

TEST(VersionedBase, AppendsV1UnlessTheBaseAlreadyEndsWithIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:1234/v1", "http://localhost:1234/v1"},
      {"http://localhost:1234", "http://localhost:1234/v1"},
      {"http://localhost:1234/api", "http://localhost:1234/api/v1"},
      {"http://localhost:1234/V1", "http://localhost:1234/V1/v1"},
      {"http://localhost:1234/v10", "http://localhost:1234/v10/v1"},
      {"http://localhost:1234/xv1", "http://localhost:1234/xv1/v1"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(versioned_base(base), expected) << base;
}

// ---- looks_like_api_key
// --------------------------------------------------------------------------------------

TEST(LooksLikeApiKey, RecognisesTheThreePrefixesInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"sk-proj-abc123", true},
      {"SK-ABC", true},
      {"sk-", true},
      {"AIzaSyA-123", true},
      {"aizasy", true},
      {"AIZA", true},
      {"Bearer abc", true},
      {"BEARER abc", true},
      {"  \t\nsk-abc  ", true},
      {"\xC2\xA0sk-abc", true},  // no-break space before the key
      {"\xE3\x80\x80"
       "AIza123",
       true},  // ideographic space
      {"bearer\tabc", false},
      {"bearer", false},
      {"bearer ", false},  // the trailing space is trimmed away first
      {"gpt-4o-mini", false},
      {"claude-3-5-sonnet-latest", false},
      {"gemini-1.5-pro", false},
      {"openai/gpt-4o", false},
      {"llama3.1:8b", false},
      {"skill-model", false},
      {"s k-abc", false},
      {"my sk-abc", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(looks_like_api_key(text), expected) << '"' << text << '"';
}

// ---- read_api_key, save_key, key_status
// ----------------------------------------------------------------------

TEST(ReadApiKey, ReadsTheProvidersOwnCredential) {
  MemoryCredentialStore store;
  // The target names are what existing installations already hold; they must not drift.
  ASSERT_TRUE(store.write("openai.com.kestrow.lumen", "openai", "sk-openai"));
  ASSERT_TRUE(store.write("ollama.com.kestrow.lumen", "ollama", "local-secret"));
  EXPECT_EQ(read_api_key(store, "openai"), "sk-openai");
  EXPECT_EQ(read_api_key(store, "ollama"), "local-secret");
  EXPECT_EQ(read_api_key(store, "anthropic"), std::unexpected(std::string(kNoKey)));
  EXPECT_EQ(read_api_key(store, "lmstudio"), std::unexpected(std::string(kNoKey)));
  EXPECT_EQ(read_api_key(store, "mistral"), std::unexpected(std::string("Unknown provider")));
}

TEST(SaveKey, LimitIs2560BytesOfUtf16) {
  struct LengthCase {
    const char* what;
    std::string key;
    bool fits;
  };
  const std::string euro = "\xE2\x82\xAC";       // one UTF-16 unit, three UTF-8 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units (a surrogate pair), four UTF-8 bytes
  const LengthCase cases[] = {
      {"1,280 ASCII units", repeat("k", 1280), true},
      {"1,281 ASCII units", repeat("k", 1281), false},
      {"1,280 BMP units in 3,840 UTF-8 bytes", repeat(euro, 1280), true},
      {"1,281 BMP units", repeat(euro, 1281), false},
      {"640 surrogate pairs = 1,280 units", repeat(emoji, 640), true},
      {"640 surrogate pairs + 1 = 1,281 units", repeat(emoji, 640) + "k", false},
      {"641 surrogate pairs = 1,282 units in 641 code points", repeat(emoji, 641), false},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryCredentialStore store;
    ASSERT_TRUE(save_key(store, "anthropic", "sk-ant-old"));
    const auto saved = save_key(store, "anthropic", c.key);
    if (c.fits) {
      ASSERT_TRUE(saved.has_value()) << saved.error();
      EXPECT_EQ(read_api_key(store, "anthropic"), c.key);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), kTooLong);
      EXPECT_EQ(read_api_key(store, "anthropic"), "sk-ant-old");
    }
  }
}

// A key is one header value; a line break in it would start headers of the sender's choosing.
TEST(SaveKey, ControlCharactersAreRefusedAndNeverReachAHeader) {
  constexpr const char* kControl =
      "An API key cannot contain line breaks, tabs or other control characters. Copy the key again and save "
      "it.";
  for (const std::string key :
       {std::string("sk-abc\r\nX-Injected: 1"), std::string("sk-abc\n"), std::string("sk-a\tbc"),
        std::string("sk-abc\0", 7), std::string("sk-abc\x7f"), std::string("sk-abc\xC2\x85")}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    MemoryCredentialStore store;
    ASSERT_TRUE(save_key(store, "openai", "sk-old"));
    EXPECT_EQ(save_key(store, "openai", key), std::unexpected(std::string(kControl)));
    EXPECT_EQ(read_api_key(store, "openai"), "sk-old");
    // One that reached the store some other way is not sent either.
    ASSERT_TRUE(store.write("openai.com.kestrow.lumen", "openai", key));
    EXPECT_EQ(apply_credentials(store, "openai"), std::unexpected(std::string(kControl)));
  }
  // Letters beyond ASCII are not control characters.
  MemoryCredentialStore store;
  EXPECT_TRUE(save_key(store, "openai", "sk-\xC3\xA4\xC2\xA0x").has_value());

  // A key-shaped model that could never be stored is dropped on load instead of failing it.
  common::JsonDocument doc;
  ASSERT_TRUE(common::parse(R"({"settings":{"models":{"openai":"sk-abc\r\nX: 1"}}})", doc));
  MemoryCredentialStore empty;
  EXPECT_EQ(sanitize_saved_models(empty, doc, KeyMigration::SaveAsKey), true);
  EXPECT_FALSE(empty.read("openai.com.kestrow.lumen").has_value());
}

TEST(SaveKey, OnlyKeyProvidersAreAccepted) {
  MemoryCredentialStore store;
  for (const char* provider : {"ollama", "lmstudio", "mistral", "OpenAI", ""}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(save_key(store, provider, "sk-abc"), std::unexpected(std::string("Unknown provider")));
    EXPECT_FALSE(store.read(std::string(provider) + ".com.kestrow.lumen").has_value());
  }
}

TEST(SaveKey, EmptyKeyRemovesAndMissingCountsAsRemoved) {
  MemoryCredentialStore store;
  EXPECT_TRUE(save_key(store, "openai", "").has_value());
  ASSERT_TRUE(save_key(store, "openai", "sk-one"));
  ASSERT_TRUE(save_key(store, "openai", "sk-two"));
  EXPECT_EQ(read_api_key(store, "openai"), "sk-two");
  EXPECT_EQ(key_status(store), R"({"anthropic":false,"google":false,"openai":true,"openrouter":false})");
  EXPECT_TRUE(save_key(store, "openai", "").has_value());
  EXPECT_EQ(key_status(store), R"({"anthropic":false,"google":false,"openai":false,"openrouter":false})");
}

TEST(SaveKey, StoreFailuresReachTheUserInTheStoresWords) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_key(store, "google", "AIza-old"));
  store.fail_writes_with("The keyring is locked.");
  EXPECT_EQ(save_key(store, "google", "AIza-new"), std::unexpected(std::string("The keyring is locked.")));
  EXPECT_EQ(save_key(store, "google", ""), std::unexpected(std::string("The keyring is locked.")));
  EXPECT_EQ(read_api_key(store, "google"), "AIza-old");
}

TEST(KeyStatus, ListsExactlyTheFourKeyProvidersInTableOrder) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_key(store, "openrouter", "sk-or-1"));
  ASSERT_TRUE(save_key(store, "google", "AIza-1"));
  ASSERT_TRUE(store.write("ollama.com.kestrow.lumen", "ollama", "x"));
  EXPECT_EQ(key_status(store), R"({"anthropic":false,"google":true,"openai":false,"openrouter":true})");
}

// ---- apply_credentials
// ---------------------------------------------------------------------------------------

MATCHER_P3(HeaderIs, name, value, sensitive, "") {
  return arg.name == name && arg.value == value && arg.sensitive == sensitive;
}

TEST(ApplyCredentials, EachProviderGetsItsOwnHeaders) {
  using testing::ElementsAre;
  CountingStore store;
  ASSERT_TRUE(save_key(store, "anthropic", "sk-ant-1"));
  ASSERT_TRUE(save_key(store, "google", "AIza-2"));
  ASSERT_TRUE(save_key(store, "openai", "sk-3"));
  ASSERT_TRUE(save_key(store, "openrouter", "sk-or-4"));

  EXPECT_THAT(*apply_credentials(store, "anthropic"),
              ElementsAre(HeaderIs("x-api-key", "sk-ant-1", true),
                          HeaderIs("anthropic-version", "2023-06-01", false)));
  EXPECT_THAT(*apply_credentials(store, "google"), ElementsAre(HeaderIs("x-goog-api-key", "AIza-2", true)));
  EXPECT_THAT(*apply_credentials(store, "openai"),
              ElementsAre(HeaderIs("Authorization", "Bearer sk-3", true)));
  EXPECT_THAT(*apply_credentials(store, "openrouter"),
              ElementsAre(HeaderIs("Authorization", "Bearer sk-or-4", true)));

  store.reads = 0;
  EXPECT_THAT(*apply_credentials(store, "ollama"), testing::IsEmpty());
  EXPECT_THAT(*apply_credentials(store, "lmstudio"), testing::IsEmpty());
  EXPECT_EQ(store.reads, 0) << "local servers must not touch the credential store";
}

TEST(ApplyCredentials, AMissingKeyOrUnknownProviderStopsTheRequest) {
  MemoryCredentialStore store;
  EXPECT_EQ(apply_credentials(store, "openrouter").error(), kNoKey);
  EXPECT_EQ(apply_credentials(store, "anthropic").error(), kNoKey);
  EXPECT_EQ(apply_credentials(store, "mistral").error(), "Unknown provider");
}

// ---- sanitize_saved_models
// -----------------------------------------------------------------------------------

struct Sanitized {
  bool result;
  std::string document;  // sorted JSON after the call
};

Sanitized sanitize(platform::CredentialStore& store, std::string_view text, KeyMigration migration) {
  common::JsonDocument doc;
  EXPECT_TRUE(common::parse(text, doc).has_value()) << text;
  auto result = sanitize_saved_models(store, doc, migration);
  return {std::move(result), common::to_sorted_json(doc)};
}

TEST(SanitizeSavedModels, KeyShapedModelMigratesOnlyWhenAskedAndIsAlwaysRemoved) {
  const char* doc = R"({"settings":{"models":{"anthropic":"claude-3-5-haiku","openai":"  sk-proj-abc \n"}}})";
  {
    MemoryCredentialStore store;
    const Sanitized out = sanitize(store, doc, KeyMigration::SaveAsKey);
    EXPECT_EQ(out.result, true);
    EXPECT_EQ(out.document, R"({"settings":{"models":{"anthropic":"claude-3-5-haiku"}}})");
    EXPECT_EQ(read_api_key(store, "openai"), "sk-proj-abc");
  }
  {
    MemoryCredentialStore store;
    const Sanitized out = sanitize(store, doc, KeyMigration::RemoveOnly);
    EXPECT_EQ(out.result, true);
    EXPECT_EQ(out.document, R"({"settings":{"models":{"anthropic":"claude-3-5-haiku"}}})");
    EXPECT_EQ(key_status(store), R"({"anthropic":false,"google":false,"openai":false,"openrouter":false})");
  }
  {
    // An existing key is never overwritten by a stray model value.
    MemoryCredentialStore store;
    ASSERT_TRUE(save_key(store, "openai", "sk-kept"));
    const Sanitized out = sanitize(store, doc, KeyMigration::SaveAsKey);
    EXPECT_EQ(out.result, true);
    EXPECT_EQ(read_api_key(store, "openai"), "sk-kept");
  }
}

TEST(SanitizeSavedModels, ModelEqualToTheStoredKeyIsRemovedByteForByte) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_key(store, "openrouter", "my-proxy-token"));
  ASSERT_TRUE(save_key(store, "google", "my-proxy-token"));
  ASSERT_TRUE(save_key(store, "anthropic", "my-proxy-token"));
  const Sanitized out = sanitize(
      store,
      R"({"settings":{"models":{"openrouter":"my-proxy-token","google":"MY-PROXY-TOKEN","anthropic":" my-proxy-token"}}})",
      KeyMigration::RemoveOnly);
  EXPECT_EQ(out.result, true);
  EXPECT_EQ(out.document,
            R"({"settings":{"models":{"anthropic":" my-proxy-token","google":"MY-PROXY-TOKEN"}}})");
}

TEST(SanitizeSavedModels, LocalServersNeverGetAStoredKey) {
  for (KeyMigration migrate : {KeyMigration::SaveAsKey, KeyMigration::RemoveOnly}) {
    SCOPED_TRACE(migrate == KeyMigration::SaveAsKey ? "save as key" : "remove only");
    MemoryCredentialStore store;
    const Sanitized out = sanitize(
        store, R"({"settings":{"models":{"ollama":"sk-abc","lmstudio":"Bearer xyz"},"x":1}})", migrate);
    EXPECT_EQ(out.result, true);
    EXPECT_EQ(out.document, R"({"settings":{"models":{},"x":1}})");
    EXPECT_FALSE(store.read("ollama.com.kestrow.lumen").has_value());
    EXPECT_FALSE(store.read("lmstudio.com.kestrow.lumen").has_value());
  }
}

TEST(SanitizeSavedModels, LeavesEverythingElseAlone) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_key(store, "openai", "sk-stored"));
  const char* unchanged[] = {
      R"({"version":1})",
      R"({"settings":null})",
      R"({"settings":{"theme":"dark"}})",
      R"({"settings":{"models":["sk-abc"]}})",
      R"({"settings":{"models":"sk-abc"}})",
      R"({"settings":{"models":{"openai":5,"google":null,"anthropic":{"id":"sk-abc"},"openrouter":["AIza"]}}})",
      R"({"settings":{"models":{"openai":"gpt-4o","ollama":"llama3.1:8b"}}})",
      R"(["settings"])",
  };
  for (const char* doc : unchanged) {
    SCOPED_TRACE(doc);
    common::JsonDocument original;
    ASSERT_TRUE(common::parse(doc, original));
    const Sanitized out = sanitize(store, doc, KeyMigration::SaveAsKey);
    EXPECT_EQ(out.result, false);
    EXPECT_EQ(out.document, common::to_sorted_json(original));
  }
  EXPECT_EQ(read_api_key(store, "openai"), "sk-stored");
}

TEST(SanitizeSavedModels, AKeyTheStoreRefusesIsDroppedWithOneSentencePerProvider) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_key(store, "anthropic", "ant-token"));
  store.fail_writes_with("The keyring is locked.");
  common::JsonDocument doc;
  ASSERT_TRUE(common::parse(
      R"({"settings":{"models":{"openai":"sk-later","google":"AIza-first","google":"AIza-again",)"
      R"("anthropic":"ant-token","ollama":"llama3"}}})",
      doc));
  std::string lost;
  EXPECT_TRUE(sanitize_saved_models(store, doc, KeyMigration::SaveAsKey, &lost));
  EXPECT_EQ(common::to_sorted_json(doc), R"({"settings":{"models":{"ollama":"llama3"}}})");
  EXPECT_EQ(
      lost,
      "The Google API key kept in your history could not be moved to the system's credential store, so it "
      "was removed from the history: enter it again in Settings. The OpenAI API key kept in your history "
      "could not be moved to the system's credential store, so it was removed from the history: enter it "
      "again in Settings.");
}

TEST(SanitizeSavedModels, EveryCopyOfADuplicatedMemberIsChecked) {
  // The parser keeps both copies and the writer would write both, so a key hiding in the second must go too.
  MemoryCredentialStore store;
  const Sanitized out = sanitize(store, R"({"settings":{"models":{"openai":"gpt-4o","openai":"sk-hidden"}}})",
                                 KeyMigration::RemoveOnly);
  EXPECT_EQ(out.result, true);
  EXPECT_EQ(out.document, R"({"settings":{"models":{"openai":"gpt-4o"}}})");
}

}  // namespace
}  // namespace lumen::providers
