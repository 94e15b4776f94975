#pragma once

#include <expected>
#include <string>

#include "platform/launcher.h"

namespace lumen::features {

// Opens a link from a reply in the user's browser: only absolute http/https addresses without credentials.
// The browser receives the text exactly as given, not a normalised form.
std::expected<void, std::string> open_link(platform::Launcher& launcher, const std::string& url);

}  // namespace lumen::features
