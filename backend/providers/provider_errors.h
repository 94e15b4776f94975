// What a provider said when it refused or broke off a request, made fit for the status line: the provider's
// own message out of its error object, cleaned and bounded, and the sentences that carry it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/http_client.h"
#include "providers/keys.h"

namespace lumen::providers {

// An error answer is read only this far: the provider's message sits near the start, and a server that sends
// megabytes with a failure status is not owed a read of all of it.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} * 1024;

// Adds a failure's body chunk to `body` up to kMaxErrorBodyBytes; answers whether more is worth reading (the
// transfer's body handler returns it, so a body that never ends is answered once its start has arrived).
inline bool collect_error_body(std::string& body, std::string_view chunk) {
  body.append(chunk.substr(0, kMaxErrorBodyBytes - body.size()));
  return body.size() < kMaxErrorBodyBytes;
}

// LM Studio can be set to require a token; local servers get none from us, so the way out is its own setting.
inline constexpr std::string_view kLmStudioTokenRequired =
    "LM Studio requires an API token on this server (HTTP 401 Unauthorized). Lumen sends no token to local "
    "servers: turn off the token requirement in LM Studio's server settings.";

// The key values a request's credential headers carry, so that a provider quoting one back never shows it.
std::vector<std::string> secrets_of(const std::vector<Header>& credentials);

// The provider's name as the page shows it ("Anthropic"), or "The provider" for an id outside the table.
std::string_view provider_label(std::string_view provider);

// "{status} {reason}" as in `common::status_with_reason`, with the reason Anthropic gives its own 529 status.
std::string status_text(int status);

// The provider's message inside a parsed error object, in the shapes the providers use: `error.message` (with
// Google's `error.status` beside it), an `error` that is itself a string, or the same inside a one-element
// array. Empty when there is none.
std::string error_message_of(const common::JsonValue& value);

// The same for an answer body that may not be JSON at all (an HTML page from a proxy gives nothing).
std::string error_message_of_body(std::string_view body);

// `sentence` followed by what the provider said, as "{label} said: “{message}”." — or `sentence` alone when
// the message is empty. The message is cleaned first: control characters and runs of white space become one
// space, anything shaped like an API key or equal to one of `secrets` is replaced, and it is cut to a few
// hundred characters.
std::string with_provider_message(std::string sentence, std::string_view provider, std::string_view message,
                                  const std::vector<std::string>& secrets = {});

// The sentence for a request to `provider` at `endpoint` that ended without an answer (`outcome` Failed). A
// local server where nothing answered is most often one not started yet, so the sentence says what to check
// and keeps the HTTP stack's own words after it; any other failure is the HTTP stack's sentence as it is.
std::string transport_failure(std::string_view provider, std::string_view endpoint,
                              const platform::HttpOutcome& outcome);

}  // namespace lumen::providers
