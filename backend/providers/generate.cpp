#include <optional>

#include "common/http_status.h"
#include "common/text.h"
#include "kernel/backend.h"
#include "platform/http_client.h"
#include "providers/commands.h"
#include "providers/keys.h"
#include "providers/provider_errors.h"
#include "providers/request.h"
#include "providers/sse.h"

namespace lumen::providers {
namespace {

using platform::HttpClient;
using platform::HttpOutcome;
using platform::HttpRequest;

constexpr std::string_view kNoModel = "Choose a model first.";
constexpr std::string_view kTimedOut = "Provider timed out";
constexpr std::string_view kEventTooLarge = "Provider event was too large";
constexpr std::string_view kProviderError =
    "The provider reported an error while generating. Your partial response is preserved.";

constexpr std::string_view kPartialKept = " Your partial response is preserved.";

std::string status_failure(int status, std::string_view provider, std::string_view body,
                           const std::vector<std::string>& secrets) {
  std::string sentence = provider == "lmstudio" && status == 401
                             ? std::string(kLmStudioTokenRequired)
                             : "Provider returned HTTP " + status_text(status) +
                                   ". Check your model, API key, and account limits.";
  return with_provider_message(std::move(sentence), provider, error_message_of_body(body), secrets);
}

// The provider's word for an ending, in brackets, when it is a plain word (it comes from the server).
std::string reason_suffix(std::string_view reason) {
  if (reason.empty() || reason.size() > 48) return {};
  for (char c : reason) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return {};
  }
  return " (" + std::string(reason) + ")";
}

// Null when the stream ended with an answer the student can use; otherwise why not.
std::optional<std::string> judge_ending(const StreamReader& reader, std::string_view provider) {
  const std::string label(provider_label(provider));
  const std::string reason = reason_suffix(reader.reason());
  std::string sentence;
  switch (reader.finish()) {
    case Finish::Blocked:
      sentence = label + " blocked this request" + reason + ".";
      break;
    case Finish::Refused:
      sentence = label + " declined to answer" + reason + ".";
      break;
    case Finish::Length:
      sentence = label + " cut the reply off at its length limit" + reason + ".";
      break;
    case Finish::Other:
      sentence = label + " ended the reply early" + reason + ".";
      break;
    case Finish::Normal:
    case Finish::None:
      if (reader.saw_text()) return std::nullopt;
      return label + " ended the reply without any text.";
  }
  if (reader.saw_text()) sentence += kPartialKept;
  return sentence;
}

kernel::Reply stream_reply(kernel::Backend& backend, const Limits& limits, const GenerationCall& call,
                           kernel::StopSignal& stop) {
  platform::CredentialStore& store = *backend.platform().credentials;

  std::expected<PreparedRequest, std::string> prepared =
      prepare_generation_request(store, call.provider, call.endpoint, call.model, call.messages, call.system);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A generation has no overall limit: a long answer may stream for minutes. Quiet spells are bounded
  // instead.
  std::expected<HttpClient, std::string> client = HttpClient::create(limits.connect_timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  std::expected<std::vector<Header>, std::string> credentials = apply_credentials(store, call.provider);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const std::vector<std::string> secrets = secrets_of(*credentials);

  HttpRequest request{true, std::move(prepared->url), std::move(*credentials), std::move(prepared->body)};
  request.headers.push_back({"Content-Type", "application/json", false});

  const Dialect dialect = *dialect_of(call.provider);  // the request was prepared, so the provider is known
  platform::EventSink& events = *backend.platform().events;
  const std::string id_json = common::quote(call.id);
  LineBuffer lines(limits.max_pending_line_bytes);
  StreamReader reader(dialect, limits.max_pending_line_bytes);
  std::optional<std::string> ended_with;
  // Set when the answer is a failure status: its body is then read (boundedly) for the provider's words.
  std::optional<int> refused_with;
  std::string error_body;

  const auto on_line = [&](std::string_view line) {
    LineOutcome outcome;
    if (reader.line(line, outcome) == StreamReader::Read::TooLarge) {
      ended_with = std::string(kEventTooLarge);
      return false;
    }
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
        ended_with =
            with_provider_message(std::string(kProviderError), call.provider, outcome.message, secrets);
        return false;
    }
    return true;
  };
  HttpClient::Handlers handlers;
  handlers.on_head = [&](int status) {
    if (status < 200 || status > 299) refused_with = status;
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    if (refused_with) return collect_error_body(error_body, chunk);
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
  if (refused_with) {
    if (outcome.kind == HttpOutcome::Kind::Stopped) return std::unexpected(std::string(kResponseStopped));
    // A body that breaks off still leaves the status to report.
    return std::unexpected(status_failure(*refused_with, call.provider, error_body, secrets));
  }
  switch (outcome.kind) {
    case HttpOutcome::Kind::Complete:
      // Bytes after the last line feed are not a whole line, so they are not an event.
      if (auto failure = judge_ending(reader, call.provider)) return std::unexpected(std::move(*failure));
      return std::string("null");
    case HttpOutcome::Kind::Declined:
      return std::unexpected(ended_with.value_or(std::string(kProviderError)));
    case HttpOutcome::Kind::Stopped:
      return std::unexpected(std::string(kResponseStopped));
    case HttpOutcome::Kind::IdleTimeout:
      return std::unexpected(std::string(kTimedOut));
    case HttpOutcome::Kind::Failed:
      break;
  }
  return std::unexpected(transport_failure(call.provider, call.endpoint, outcome));
}

}  // namespace

kernel::Reply generate(kernel::Backend& backend, const Limits& limits, const GenerationCall& call) {
  if (common::trim_whitespace(call.model).empty()) return std::unexpected(std::string(kNoModel));

  kernel::StopTable& table = backend.runtime().stop_table;
  const std::string id(call.id);
  const std::shared_ptr<kernel::StopSignal> signal = table.insert(id);
  // Every ending, an exception included, takes the entry out again.
  struct Unregister {
    kernel::StopTable& table;
    const std::string& id;
    const std::shared_ptr<kernel::StopSignal>& signal;
    ~Unregister() { table.remove(id, signal); }
  } unregister{table, id, signal};

  return stream_reply(backend, limits, call, *signal);
}

}  // namespace lumen::providers
