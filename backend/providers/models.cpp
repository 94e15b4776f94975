#include <rapidjson/error/en.h>

#include <algorithm>
#include <optional>

#include "common/http_status.h"
#include "providers/commands.h"
#include "providers/http_client.h"
#include "providers/keys.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kNoModels = "Server returned no models";

std::string status_failure(int status) {
  return "Could not load models (HTTP " + common::status_with_reason(status) + "). Check the provider settings.";
}

std::string list_url(std::string_view provider, std::string base) {
  // Ollama's own tag list knows every pulled model; it lives beside the OpenAI-compatible routes, not under
  // them, so the address is used exactly as typed.
  if (provider == "ollama") return base + "/api/tags";
  if (provider == "lmstudio") return versioned_base(base) + "/models";
  return base + "/models";
}

std::expected<void, std::string> parse_answer(const std::string& body, common::JsonDocument& doc) {
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  // JSON text carries no byte-order mark; the length-bounded reader would skip one silently.
  if (std::string_view(body).starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("The server's answer is not valid JSON: Invalid value (at byte 0)."));
  }
  doc.Parse<kFlags>(body.data(), body.size());
  if (!doc.HasParseError()) return {};
  std::string reason = rapidjson::GetParseError_En(doc.GetParseError());
  if (reason.ends_with('.')) reason.pop_back();
  return std::unexpected("The server's answer is not valid JSON: " + reason + " (at byte " +
                         std::to_string(doc.GetErrorOffset()) + ").");
}

}  // namespace

std::expected<std::vector<std::string>, std::string> model_ids(const common::JsonValue& answer) {
  const common::JsonValue* list = common::find_member(answer, "data");
  if (list == nullptr || !list->IsArray()) list = common::find_member(answer, "models");
  if (list == nullptr || !list->IsArray()) return std::unexpected(std::string(kNoModels));

  std::vector<std::string> ids;
  ids.reserve(list->Size());
  for (const common::JsonValue& item : list->GetArray()) {
    const common::JsonValue* id = common::find_member(item, "id");
    if (id == nullptr || !id->IsString()) id = common::find_member(item, "name");
    if (id == nullptr || !id->IsString()) continue;
    std::string_view text = common::view_of(*id);
    while (text.starts_with("models/")) text.remove_prefix(7);
    // A server that echoes a key back as a model id must not put it in the picker, or in the saved settings.
    if (looks_like_api_key(text)) continue;
    ids.emplace_back(text);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::expected<std::vector<std::string>, std::string> list_models(platform::CredentialStore& store,
                                                                 std::string_view provider,
                                                                 std::string_view endpoint, const Limits& limits) {
  std::expected<std::string, std::string> base = provider_base_url(provider, endpoint);
  if (!base) return std::unexpected(std::move(base.error()));
  std::expected<HttpClient, std::string> client = HttpClient::create(limits.connect_timeout, limits.models_timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  std::expected<std::vector<Header>, std::string> credentials = apply_credentials(store, provider);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  HttpRequest request{false, list_url(provider, std::move(*base)), std::move(*credentials), {}};
  std::string body;
  std::optional<std::string> refused;
  HttpClient::Handlers handlers;
  handlers.on_head = [&](int status) {
    if (status >= 200 && status <= 299) return true;
    refused = status_failure(status);
    return false;
  };
  handlers.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  HttpOutcome outcome = client->perform(request, nullptr, {}, handlers);
  if (outcome.kind == HttpOutcome::Kind::Declined && refused) return std::unexpected(std::move(*refused));
  if (outcome.kind != HttpOutcome::Kind::Complete) return std::unexpected(std::move(outcome.error));

  common::JsonDocument doc;
  if (auto parsed = parse_answer(body, doc); !parsed) return std::unexpected(std::move(parsed.error()));
  return model_ids(doc);
}

}  // namespace lumen::providers
