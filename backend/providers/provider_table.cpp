#include "providers/provider_table.h"

#include <cstdlib>
#include <optional>

#include "common/url.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kBadLocalUrl = "Enter a valid local server URL";
constexpr std::string_view kBadScheme = "Use an HTTP or HTTPS server URL without credentials.";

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

}  // namespace lumen::providers
