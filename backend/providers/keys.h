// The six model providers, their base addresses, and the API keys of the four that need one.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"

namespace lumen::providers {

inline constexpr std::string_view kAppIdentifier = "com.kestrow.lumen";

enum class ProviderKind { Key, Local };

struct ProviderInfo {
  std::string_view id;
  std::string_view label;
  ProviderKind kind;
  std::string_view default_base;  // key providers only; no trailing slash
  const char* base_env;           // environment variable that overrides default_base (key providers only)
};

// In table order: anthropic, google, openai, openrouter, ollama, lmstudio.
const std::array<ProviderInfo, 6>& provider_table();
const ProviderInfo* find_provider(std::string_view id);
bool is_key_provider(std::string_view id);

// The base URL of a provider's HTTP API, or a sentence for the user.
std::expected<std::string, std::string> provider_base_url(std::string_view provider,
                                                          std::string_view endpoint);
std::string versioned_base(std::string_view base);

bool looks_like_api_key(std::string_view text);

// Overwrites a copy of a key before its memory is given back, so the key does not linger in freed memory (or
// a core file) longer than the request that needed it. Clears `text`.
void forget_secret(std::string& text);

std::expected<std::string, std::string> read_api_key(platform::CredentialStore& store,
                                                     std::string_view provider);

using platform::Header;
// The credential headers a request to `provider` carries (none for local servers).
std::expected<std::vector<Header>, std::string> apply_credentials(platform::CredentialStore& store,
                                                                  std::string_view provider);

std::expected<void, std::string> save_key(platform::CredentialStore& store, std::string_view provider,
                                          std::string_view key);

// JSON text: {"anthropic":bool,"google":bool,"openai":bool,"openrouter":bool}.
std::string key_status(platform::CredentialStore& store);

// Removes API keys from `document.settings.models`; with `migrate`, first saves a key-shaped model of a key
// provider that has no key yet as that provider's key. Moving the key is a courtesy: when the store refuses
// it, the key is dropped all the same and `lost_keys` (when given) receives one sentence asking for it again,
// so an old history never becomes unreadable over a key. Answers whether anything was removed.
bool sanitize_saved_models(platform::CredentialStore& store, common::JsonValue& document, bool migrate,
                           std::string* lost_keys = nullptr);

}  // namespace lumen::providers
