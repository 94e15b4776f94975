// API keys in Windows Credential Manager.
#pragma once

#include "platform/credential_store.h"

namespace lumen::platform::windows {

// One generic credential per target, kept with the roaming profile (enterprise persistence) so a student's
// keys follow them between school machines. The user name is the account (the provider id); the blob is the
// secret as UTF-16LE without a terminator, the form other Windows tools read. Credential Manager calls are
// thread-safe, so this class keeps no state of its own.
class CredentialManagerStore : public CredentialStore {
 public:
  std::expected<std::string, std::string> read(const std::string& target) override;
  std::expected<void, std::string> write(const std::string& target, const std::string& account,
                                         const std::string& secret) override;
  std::expected<void, std::string> remove(const std::string& target) override;
};

}  // namespace lumen::platform::windows
