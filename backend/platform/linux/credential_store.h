// API keys in the desktop's keyring through the Secret Service (libsecret).
#pragma once

#include "platform/credential_store.h"

namespace lumen::platform::linux_ {

// One item per target in the default collection, labelled with the target name (what the user sees in a
// keyring manager) and carrying the attributes `service` (the application identifier), `provider` (the
// account) and `target`. Items are found by service and target. The secret is stored as given, byte for byte.
//
// Calls use libsecret's synchronous API, each with its own main context, so they are safe from any thread and
// never run the GTK main loop. A locked collection makes the keyring ask the user to unlock it; the call
// waits for that answer.
class SecretServiceStore : public CredentialStore {
 public:
  std::expected<std::string, std::string> read(const std::string& target) override;
  std::expected<void, std::string> write(const std::string& target, const std::string& account,
                                         const std::string& secret) override;
  std::expected<void, std::string> remove(const std::string& target) override;
};

}  // namespace lumen::platform::linux_
