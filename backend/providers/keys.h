// The API keys of the four providers that need one: where they are kept, how requests carry them, and how
// they are kept out of the saved document.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "providers/provider_table.h"

namespace lumen::providers {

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

// What `sanitize_saved_models` does with a key-shaped model of a key provider that has no key yet: removes it
// only, or first saves it as that provider's key (a document from before keys lived in the credential store).
enum class KeyMigration { RemoveOnly, SaveAsKey };

// Removes API keys from `document.settings.models`, migrating as `migration` says. Moving a key is a
// courtesy: when the store refuses it, the key is dropped all the same and `lost_keys` (when given) receives
// one sentence asking for it again, so an old history never becomes unreadable over a key. Answers whether
// anything was removed.
bool sanitize_saved_models(platform::CredentialStore& store, common::JsonValue& document,
                           KeyMigration migration, std::string* lost_keys = nullptr);

}  // namespace lumen::providers
