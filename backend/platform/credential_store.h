// Where API keys live. Each platform keeps them in its own protected store; nothing else in the program ever
// holds a key longer than one call.
#pragma once

#include <expected>
#include <string>

namespace lumen::platform {

// One secret per `target` (e.g. "openai.com.kestrow.lumen"), with `account` naming its owner (the provider
// id). Every failure is one sentence for the user, in the store's own words where it has them.
// Implementations are called from the event-loop thread and from task threads; they must be safe to call
// concurrently.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored secret, or a failure when there is none or it cannot be read.
  virtual std::expected<std::string, std::string> read(const std::string& target) = 0;

  // Stores `secret` under `target`, replacing any earlier secret. On failure the earlier secret is unchanged.
  virtual std::expected<void, std::string> write(const std::string& target, const std::string& account,
                                                 const std::string& secret) = 0;

  // Removes the secret under `target`. A secret that does not exist counts as removed.
  virtual std::expected<void, std::string> remove(const std::string& target) = 0;
};

}  // namespace lumen::platform
