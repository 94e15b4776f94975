#include "providers/keys.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/text.h"
#include "common/url.h"
#include "common/utf16.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kUnknownProvider = "Unknown provider";
constexpr std::string_view kNoKey = "Save this provider’s API key in Settings.";
constexpr std::string_view kBadLocalUrl = "Enter a valid local server URL";
constexpr std::string_view kBadScheme = "Use an HTTP or HTTPS server URL without credentials.";

// Credential Manager refuses blobs over 2,560 bytes, and keys are stored there as UTF-16. The same limit
// holds on every platform so a key saved on Linux can always move to a Windows profile.
constexpr std::size_t kMaxKeyBytesUtf16 = 2560;
constexpr std::string_view kTooLongName = "password encoded as UTF-16";
constexpr std::string_view kControlInKey =
    "An API key cannot contain line breaks, tabs or other control characters. Copy the key again and save "
    "it.";

constexpr std::array<ProviderInfo, 6> kProviders = {{
    {"anthropic", "Anthropic", ProviderKind::Key, "https://api.anthropic.com/v1", "LUMEN_ANTHROPIC_BASE_URL"},
    {"google", "Google", ProviderKind::Key, "https://generativelanguage.googleapis.com/v1beta",
     "LUMEN_GOOGLE_BASE_URL"},
    {"openai", "OpenAI", ProviderKind::Key, "https://api.openai.com/v1", "LUMEN_OPENAI_BASE_URL"},
    {"openrouter", "OpenRouter", ProviderKind::Key, "https://openrouter.ai/api/v1",
     "LUMEN_OPENROUTER_BASE_URL"},
    {"ollama", "Ollama", ProviderKind::Local, {}, nullptr},
    {"lmstudio", "LM Studio", ProviderKind::Local, {}, nullptr},
}};

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// An address requests may go to: only http or https, and no user name or password, which would otherwise sit
// in plain text in the saved settings (or the environment) and travel with every request.
enum class UrlCheck { Ok, DoesNotParse, WrongSchemeOrCredentials };

UrlCheck check_server_url(std::string_view text) {
  const std::optional<common::Url> url = common::parse_absolute_url(text);
  if (!url) return UrlCheck::DoesNotParse;
  if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || !url->password.empty()) {
    return UrlCheck::WrongSchemeOrCredentials;
  }
  return UrlCheck::Ok;
}

// Loopback addresses as the URL parser serialises them (it has already turned other spellings of 127.0.0.1
// and ::1 into these).
bool is_this_machine(const common::Url& url) {
  const std::string host = url.hostname();
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, and only as an address: "127.example.com" is a name anyone can point anywhere.
  const bool dotted_address = host.find_first_not_of("0123456789.") == std::string::npos;
  return dotted_address && host.starts_with("127.");
}

// The base of a key provider, read from its environment variable at every call so tests and proxies can point
// it elsewhere without a restart. An unset or empty variable means the public base. A variable that is set
// but is not a usable http(s) address fails instead of falling back: silently sending the key to the public
// host when the user asked for a different one would be worse than a clear error. The value itself is not
// repeated in the sentence, since a mistyped address may hold credentials.
std::expected<std::string, std::string> key_provider_base(const ProviderInfo& provider) {
  const char* raw = std::getenv(provider.base_env);
  if (raw == nullptr || *raw == '\0') return std::string(provider.default_base);
  const std::string_view base = strip_trailing_slashes(raw);
  if (check_server_url(base) != UrlCheck::Ok) {
    return std::unexpected(std::string(provider.base_env) +
                           " must be an HTTP or HTTPS URL without credentials; change or unset it.");
  }
  // Every request to this base carries the key. Plain HTTP is fine for a test server or proxy on this
  // machine, where the key never crosses a network; anywhere else it would travel readable by anyone on the
  // way.
  if (const auto url = common::parse_absolute_url(base); url->scheme == "http" && !is_this_machine(*url)) {
    return std::unexpected(
        std::string(provider.base_env) +
        " would send the API key unencrypted to another computer; use an HTTPS URL, or HTTP "
        "only to this computer.");
  }
  return std::string(base);
}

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
  target += kAppIdentifier;
  return target;
}

}  // namespace

const std::array<ProviderInfo, 6>& provider_table() {
  return kProviders;
}

const ProviderInfo* find_provider(std::string_view id) {
  for (const ProviderInfo& provider : kProviders) {
    if (provider.id == id) return &provider;
  }
  return nullptr;
}

bool is_key_provider(std::string_view id) {
  const ProviderInfo* provider = find_provider(id);
  return provider != nullptr && provider->kind == ProviderKind::Key;
}

std::expected<std::string, std::string> provider_base_url(std::string_view provider,
                                                          std::string_view endpoint) {
  const ProviderInfo* info = find_provider(provider);
  if (info == nullptr) return std::unexpected(std::string(kUnknownProvider));
  if (info->kind == ProviderKind::Key) return key_provider_base(*info);

  // The address is kept exactly as typed (bar trailing slashes) rather than re-serialised, so a port or a
  // path such as /v1 reaches the request builder untouched.
  const std::string_view base = strip_trailing_slashes(endpoint);
  switch (check_server_url(base)) {
    case UrlCheck::DoesNotParse:
      return std::unexpected(std::string(kBadLocalUrl));
    case UrlCheck::WrongSchemeOrCredentials:
      return std::unexpected(std::string(kBadScheme));
    case UrlCheck::Ok:
      break;
  }
  return std::string(base);
}

std::string versioned_base(std::string_view base) {
  std::string result(base);
  if (!base.ends_with("/v1")) result += "/v1";
  return result;
}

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
  for (const ProviderInfo& provider : kProviders) {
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

bool sanitize_saved_models(platform::CredentialStore& store, common::JsonValue& document, bool migrate,
                           std::string* lost_keys) {
  common::JsonValue* settings = common::find_member(document, "settings");
  if (settings == nullptr) return false;
  common::JsonValue* models = common::find_member(*settings, "models");
  if (models == nullptr || !models->IsObject()) return false;

  bool changed = false;
  for (const ProviderInfo& provider : kProviders) {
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
        if (migrate && !stored && !lost && provider.kind == ProviderKind::Key &&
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
