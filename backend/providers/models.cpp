#include <rapidjson/error/en.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/http_status.h"
#include "platform/http_client.h"
#include "providers/commands.h"
#include "providers/keys.h"
#include "providers/provider_errors.h"

namespace lumen::providers {
namespace {

using platform::HttpClient;
using platform::HttpOutcome;
using platform::HttpRequest;

constexpr std::string_view kNoModels = "Server returned no models";
// Google lists 50 models a page and Anthropic 20 unless asked for more; both allow 1,000. A list that still
// goes on after this many pages is cut there rather than followed for ever.
constexpr int kMaxPages = 20;

std::string status_failure(int status, std::string_view provider, std::string_view body,
                           const std::vector<std::string>& secrets) {
  std::string sentence =
      provider == "lmstudio" && status == 401
          ? std::string(kLmStudioTokenRequired)
          : "Could not load models (HTTP " + status_text(status) + "). Check the provider settings.";
  return with_provider_message(std::move(sentence), provider, error_message_of_body(body), secrets);
}

// Reading stops at the limit, so the sentence names it rather than the size the server would have sent.
std::string too_large_list(std::size_t limit) {
  return "The server's list of models is larger than " + std::to_string(limit / (std::size_t{1024} * 1024)) +
         " MiB, far more than any real list; check that the address points to a model server.";
}

std::string list_url(std::string_view provider, std::string base) {
  // Ollama's own tag list knows every pulled model; it lives beside the OpenAI-compatible routes, not under
  // them, so an address typed with /v1 (as the OpenAI-compatible route wants it) is taken back to the server.
  if (provider == "ollama") {
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    return base + "/api/tags";
  }
  if (provider == "lmstudio") return versioned_base(base) + "/models";
  if (provider == "google") return base + "/models?pageSize=1000";
  if (provider == "anthropic") return base + "/models?limit=1000";
  return base + "/models";
}

std::string query_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// The address of the page after `answer`, or empty when it was the last.
std::string next_page(std::string_view provider, const std::string& first, const common::JsonValue& answer) {
  const auto text_of = [&](std::string_view name) { return common::string_member(answer, name); };
  if (provider == "google") {
    const std::string_view token = text_of("nextPageToken");
    return token.empty() ? std::string() : first + "&pageToken=" + query_escaped(token);
  }
  if (provider == "anthropic") {
    const common::JsonValue* more = answer.IsObject() ? common::find_member(answer, "has_more") : nullptr;
    const std::string_view last = text_of("last_id");
    if (more == nullptr || !more->IsTrue() || last.empty()) return {};
    return first + "&after_id=" + query_escaped(last);
  }
  return {};
}

// Google lists embedding, image and speech models beside the ones that can chat; a model whose methods are
// listed and do not include content generation cannot answer a chat.
bool can_chat(const common::JsonValue& item) {
  const common::JsonValue* methods =
      item.IsObject() ? common::find_member(item, "supportedGenerationMethods") : nullptr;
  if (methods == nullptr || !methods->IsArray()) return true;
  for (const common::JsonValue& method : methods->GetArray()) {
    if (method.IsString() && common::view_of(method) == "generateContent") return true;
  }
  return false;
}

// Appends the ids in one answer, cleaned of prefixes and of anything shaped like a key.
std::expected<void, std::string> collect_ids(const common::JsonValue& answer, std::string_view provider,
                                             std::vector<std::string>& ids) {
  const common::JsonValue* list = common::find_member(answer, "data");
  if (list == nullptr || !list->IsArray()) list = common::find_member(answer, "models");
  if (list == nullptr || !list->IsArray()) return std::unexpected(std::string(kNoModels));
  ids.reserve(ids.size() + list->Size());
  for (const common::JsonValue& item : list->GetArray()) {
    if (provider == "google" && !can_chat(item)) continue;
    const common::JsonValue* id = common::find_member(item, "id");
    if (id == nullptr || !id->IsString()) id = common::find_member(item, "name");
    if (id == nullptr || !id->IsString()) continue;
    std::string_view text = common::view_of(*id);
    while (text.starts_with("models/")) text.remove_prefix(7);
    // A server that echoes a key back as a model id must not put it in the picker, or in the saved settings.
    if (looks_like_api_key(text)) continue;
    ids.emplace_back(text);
  }
  return {};
}

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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

std::expected<std::vector<std::string>, std::string> model_ids(const common::JsonValue& answer,
                                                               std::string_view provider) {
  std::vector<std::string> ids;
  if (auto collected = collect_ids(answer, provider, ids); !collected)
    return std::unexpected(collected.error());
  sort_unique(ids);
  return ids;
}

std::expected<std::vector<std::string>, std::string> list_models(platform::CredentialStore& store,
                                                                 std::string_view provider,
                                                                 std::string_view endpoint,
                                                                 const Limits& limits) {
  using Clock = std::chrono::steady_clock;
  std::expected<std::string, std::string> base = provider_base_url(provider, endpoint);
  if (!base) return std::unexpected(std::move(base.error()));
  std::expected<std::vector<Header>, std::string> credentials = apply_credentials(store, provider);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const std::vector<std::string> secrets = secrets_of(*credentials);

  const std::string first = list_url(provider, std::move(*base));
  // The time limit holds for the whole list, however many pages it takes.
  const Clock::time_point deadline = Clock::now() + limits.models_timeout;
  std::vector<std::string> ids;
  std::string url = first;
  for (int page = 0; page < kMaxPages && !url.empty(); ++page) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1));
    std::expected<HttpClient, std::string> client = HttpClient::create(limits.connect_timeout, left);
    if (!client) return std::unexpected(std::move(client.error()));
    HttpRequest request{false, url, *credentials, {}};
    std::string body;
    std::optional<int> refused_with;
    bool too_large = false;
    HttpClient::Handlers handlers;
    handlers.on_head = [&](int status) {
      if (status < 200 || status > 299) refused_with = status;
      return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
      // Only the start of a failure's body is read, for the provider's message.
      if (refused_with) return collect_error_body(body, chunk);
      if (chunk.size() > limits.max_model_list_bytes - body.size()) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    HttpOutcome outcome = client->perform(request, nullptr, {}, handlers);
    if (refused_with) return std::unexpected(status_failure(*refused_with, provider, body, secrets));
    if (too_large) return std::unexpected(too_large_list(limits.max_model_list_bytes));
    if (outcome.kind == HttpOutcome::Kind::Failed)
      return std::unexpected(transport_failure(provider, endpoint, outcome));
    if (outcome.kind != HttpOutcome::Kind::Complete) return std::unexpected(std::move(outcome.error));

    common::JsonDocument doc;
    if (auto parsed = parse_answer(body, doc); !parsed) return std::unexpected(std::move(parsed.error()));
    if (auto collected = collect_ids(doc, provider, ids); !collected)
      return std::unexpected(collected.error());
    url = next_page(provider, first, doc);
  }
  sort_unique(ids);
  return ids;
}

}  // namespace lumen::providers
