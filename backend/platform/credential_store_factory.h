// The credential store of the platform the program was built for.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace lumen::platform {

// Linux: the Secret Service (the desktop's keyring); Windows: Credential Manager. Creating the store touches
// nothing; the first read or write is what reaches the keyring, so a missing keyring shows up as that call's
// failure sentence rather than at start-up.
std::unique_ptr<CredentialStore> make_system_credential_store();

}  // namespace lumen::platform
