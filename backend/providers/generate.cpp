#include <optional>

#include "common/http_status.h"
#include "main/backend.h"
#include "common/text.h"
#include "providers/commands.h"
#include "providers/http_client.h"
#include "providers/keys.h"
#include "providers/request.h"
#include "providers/sse.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kNoModel = "Choose a model first.";
// The page tells a stopped reply from a failed one by the word "stopped".
constexpr std::string_view kStopped = "Response stopped";
constexpr std::string_view kTimedOut = "Provider timed out";
constexpr std::string_view kEventTooLarge = "Provider event was too large";
constexpr std::string_view kProviderError =
    "The provider reported an error while generating. Your partial response is preserved.";

std::string status_failure(int status) {
  return "Provider returned HTTP " + common::status_with_reason(status) +
         ". Check your model, API key, and account limits.";
}

main::Reply stream_reply(main::Backend& backend, const GenerationCall& call, main::StopSignal& stop) {
  platform::CredentialStore& store = *backend.platform().credentials;
  const Limits& limits = backend.provider_limits();

  std::expected<PreparedRequest, std::string> prepared =
      prepare_generation_request(store, call.provider, call.endpoint, call.model, call.messages, call.system);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A generation has no overall limit: a long answer may stream for minutes. Quiet spells are bounded instead.
  std::expected<HttpClient, std::string> client = HttpClient::create(limits.connect_timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  std::expected<std::vector<Header>, std::string> credentials = apply_credentials(store, call.provider);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  HttpRequest request{true, std::move(prepared->url), std::move(*credentials), std::move(prepared->body)};
  request.headers.push_back({"Content-Type", "application/json", false});

  const Dialect dialect = *dialect_of(call.provider);  // the request was prepared, so the provider is known
  platform::EventSink& events = *backend.platform().events;
  const std::string id_json = common::quote(call.id);
  LineBuffer lines(limits.max_pending_line_bytes);
  std::optional<std::string> ended_with;

  const auto on_line = [&](std::string_view line) {
    LineOutcome outcome = handle_line(line, dialect);
    switch (outcome.kind) {
      case LineOutcome::Kind::Nothing:
        break;
      case LineOutcome::Kind::Text: {
        // Each piece goes out at once and is dropped: the page assembles the reply, the backend keeps none.
        std::string payload;
        payload.reserve(id_json.size() + outcome.text.size() + 24);
        payload += "{\"id\":";
        payload += id_json;
        payload += ",\"text\":";
        payload += common::quote(outcome.text);
        payload += '}';
        events.emit("generation-delta", std::move(payload));
        break;
      }
      case LineOutcome::Kind::ProviderError:
        ended_with = std::string(kProviderError);
        return false;
    }
    return true;
  };
  HttpClient::Handlers handlers;
  handlers.on_head = [&](int status) {
    if (status >= 200 && status <= 299) return true;
    ended_with = status_failure(status);
    return false;
  };
  handlers.on_body = [&](std::string_view chunk) {
    switch (lines.feed(chunk, on_line)) {
      case LineBuffer::Fed::Ok:
        return true;
      case LineBuffer::Fed::TooLarge:
        ended_with = std::string(kEventTooLarge);
        return false;
      case LineBuffer::Fed::Ended:
        return false;
    }
    return false;
  };

  HttpOutcome outcome = client->perform(request, &stop, limits.chunk_timeout, handlers);
  switch (outcome.kind) {
    case HttpOutcome::Kind::Complete:
      // Bytes after the last line feed are not a whole line, so they are not an event.
      return std::string("null");
    case HttpOutcome::Kind::Declined:
      return std::unexpected(ended_with.value_or(std::string(kProviderError)));
    case HttpOutcome::Kind::Stopped:
      return std::unexpected(std::string(kStopped));
    case HttpOutcome::Kind::IdleTimeout:
      return std::unexpected(std::string(kTimedOut));
    case HttpOutcome::Kind::Failed:
      break;
  }
  return std::unexpected(std::move(outcome.error));
}

}  // namespace

main::Reply generate(main::Backend& backend, const GenerationCall& call) {
  if (common::trim_whitespace(call.model).empty()) return std::unexpected(std::string(kNoModel));

  main::StopTable& table = backend.runtime().stop_table;
  const std::string id(call.id);
  const std::shared_ptr<main::StopSignal> signal = table.insert(id);
  // Every ending, an exception included, takes the entry out again.
  struct Unregister {
    main::StopTable& table;
    const std::string& id;
    const std::shared_ptr<main::StopSignal>& signal;
    ~Unregister() { table.remove(id, signal); }
  } unregister{table, id, signal};

  return stream_reply(backend, call, *signal);
}

}  // namespace lumen::providers
