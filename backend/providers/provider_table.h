// The six model providers and the base addresses of their HTTP APIs.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace lumen::providers {

inline constexpr std::string_view kUnknownProvider = "Unknown provider";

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

}  // namespace lumen::providers
