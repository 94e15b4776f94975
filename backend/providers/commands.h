// The provider commands of the command table: `generate` (a streamed reply) and `models` (a provider's model
// list). Both run as tasks: they wait on the network.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/commands.h"
#include "platform/credential_store.h"
#include "providers/limits.h"

namespace lumen::providers {

// The handlers read `limits` at each call; it must outlive the table.
void register_provider_commands(kernel::CommandTable& table, const Limits& limits);

struct GenerationCall {
  std::string_view id;  // the page's request id: the key for `stop` and the id of every event
  std::string_view provider;
  std::string_view endpoint;
  std::string_view model;
  const common::JsonValue& messages;
  std::string_view system;
};

// The failure of a generation the student stopped. The page tells a stop from every other failure by this
// exact sentence, so a provider's message that merely mentions stopping is never taken for one.
inline constexpr std::string_view kResponseStopped = "Response stopped";

// Streams one reply, emitting each piece of text as a `generation-delta` event before returning. Registered
// in the stop table for exactly as long as it runs. Answers null once the whole reply has streamed; fails
// with kResponseStopped on a stop, or with the sentence that says why the reply broke off.
kernel::Reply generate(kernel::Backend& backend, const Limits& limits, const GenerationCall& call);

// Asks the provider for its models, following its pages: ids cleaned of "models/" prefixes and of anything
// shaped like an API key, sorted by their bytes, each once.
std::expected<std::vector<std::string>, std::string> list_models(platform::CredentialStore& store,
                                                                 std::string_view provider,
                                                                 std::string_view endpoint,
                                                                 const Limits& limits);

// The ids in one parsed model-list answer, cleaned, sorted and without duplicates. For `google`, only the
// models that can generate content.
std::expected<std::vector<std::string>, std::string> model_ids(const common::JsonValue& answer,
                                                               std::string_view provider = {});

}  // namespace lumen::providers
