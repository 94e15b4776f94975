#include "providers/keys.h"

#include <cstdint>
#include <optional>

#include "common/app_identifier.h"
#include "common/text.h"
#include "common/utf16.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kNoKey = "Save this provider’s API key in Settings.";

// Credential Manager refuses blobs over 2,560 bytes, and keys are stored there as UTF-16. The same limit
// holds on every platform so a key saved on Linux can always move to a Windows profile.
constexpr std::size_t kMaxKeyBytesUtf16 = 2560;
constexpr std::string_view kTooLongName = "password encoded as UTF-16";
constexpr std::string_view kControlInKey =
    "An API key cannot contain line breaks, tabs or other control characters. Copy the key again and save "
    "it.";

// A key travels as an HTTP header value: a line break in it would end that header and start others of the
// page's choosing. C0 controls, DEL and the C1 controls (UTF-8 C2 80–C2 9F) never occur in a real key.
bool has_control_character(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string credential_target(std::string_view provider) {
  std::string target(provider);
  target += '.';
  target += common::kAppIdentifier;
  return target;
}

}  // namespace

bool looks_like_api_key(std::string_view text) {
  const std::string_view trimmed = common::trim_whitespace(text);
  const auto starts_with_folded = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_folded("sk-") || starts_with_folded("aiza") || starts_with_folded("bearer ");
}

void forget_secret(std::string& text) {
  // Through a volatile pointer so the stores are not dropped as dead writes to memory about to be freed.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

std::expected<std::string, std::string> read_api_key(platform::CredentialStore& store,
                                                     std::string_view provider) {
  if (find_provider(provider) == nullptr) return std::unexpected(std::string(kUnknownProvider));
  // Whatever went wrong (nothing stored, a locked or unreachable store), the one thing the user can do about
  // it is save the key again; the store's own reason would only confuse.
  std::expected<std::string, std::string> key = store.read(credential_target(provider));
  if (!key) return std::unexpected(std::string(kNoKey));
  return key;
}

std::expected<std::vector<Header>, std::string> apply_credentials(platform::CredentialStore& store,
                                                                  std::string_view provider) {
  const ProviderInfo* info = find_provider(provider);
  if (info != nullptr && info->kind == ProviderKind::Local) return std::vector<Header>{};

  std::expected<std::string, std::string> key = read_api_key(store, provider);
  if (!key) return std::unexpected(std::move(key.error()));
  // A key stored before such keys were refused must not reach a header either.
  if (has_control_character(*key)) {
    forget_secret(*key);
    return std::unexpected(std::string(kControlInKey));
  }

  // Every header that carries the key is sensitive, whatever its name, so nothing that prints requests for
  // diagnosis can show it.
  std::vector<Header> headers;
  if (provider == "google") {
    headers.push_back({"x-goog-api-key", std::move(*key), true});
  } else if (provider == "anthropic") {
    headers.push_back({"x-api-key", std::move(*key), true});
    headers.push_back({"anthropic-version", "2023-06-01", false});
  } else {
    headers.push_back({"Authorization", "Bearer " + *key, true});
    forget_secret(*key);
  }
  return headers;
}

std::expected<void, std::string> save_key(platform::CredentialStore& store, std::string_view provider,
                                          std::string_view key) {
  if (!is_key_provider(provider)) return std::unexpected(std::string(kUnknownProvider));
  const std::string target = credential_target(provider);
  if (key.empty()) return store.remove(target);

  if (has_control_character(key)) return std::unexpected(std::string(kControlInKey));
  if (common::utf16_length(key) * 2 > kMaxKeyBytesUtf16) {
    return std::unexpected("Attribute '" + std::string(kTooLongName) + "' is longer than platform limit of " +
                           std::to_string(kMaxKeyBytesUtf16) + " chars");
  }
  std::string secret(key);
  auto written = store.write(target, std::string(provider), secret);
  forget_secret(secret);
  return written;
}

std::string key_status(platform::CredentialStore& store) {
  std::string json = "{";
  for (const ProviderInfo& provider : provider_table()) {
    if (provider.kind != ProviderKind::Key) continue;
    if (json.size() > 1) json += ',';
    json += '"';
    json += provider.id;
    json += "\":";
    json += read_api_key(store, provider.id) ? "true" : "false";
  }
  json += '}';
  return json;
}

bool sanitize_saved_models(platform::CredentialStore& store, common::JsonValue& document,
                           KeyMigration migration, std::string* lost_keys) {
  common::JsonValue* settings = common::find_member(document, "settings");
  if (settings == nullptr) return false;
  common::JsonValue* models = common::find_member(*settings, "models");
  if (models == nullptr || !models->IsObject()) return false;

  bool changed = false;
  for (const ProviderInfo& provider : provider_table()) {
    std::optional<std::string> stored;
    bool key_read = false;
    bool lost = false;
    // A hand-edited document may name a provider twice; the writer keeps every copy, so every copy is
    // checked.
    for (auto member = models->MemberBegin(); member != models->MemberEnd();) {
      if (common::view_of(member->name) != provider.id || !member->value.IsString()) {
        ++member;
        continue;
      }
      if (!key_read) {
        if (auto key = read_api_key(store, provider.id)) stored = std::move(*key);
        key_read = true;
      }
      const std::string_view model = common::view_of(member->value);
      bool remove = false;
      if (looks_like_api_key(model)) {
        const std::string key(common::trim_whitespace(model));
        // A key-shaped model that could never be a key is dropped without being stored; failing the load
        // over it would lock the student out of their history.
        if (migration == KeyMigration::SaveAsKey && !stored && !lost && provider.kind == ProviderKind::Key &&
            !has_control_character(key)) {
          if (save_key(store, provider.id, key)) {
            stored = key;
          } else if (lost = true; lost_keys != nullptr) {
            if (!lost_keys->empty()) *lost_keys += ' ';
            *lost_keys +=
                "The " + std::string(provider.label) +
                " API key kept in your history could not be moved to the system's credential store, "
                "so it was removed from the history: enter it again in Settings.";
          }
        }
        remove = true;
      } else if (stored && model == *stored) {
        remove = true;
      }
      if (remove) {
        member = models->EraseMember(member);
        changed = true;
      } else {
        ++member;
      }
    }
    if (stored) forget_secret(*stored);
  }
  return changed;
}

}  // namespace lumen::providers
