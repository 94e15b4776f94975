#pragma once

#include "platform/launcher.h"

namespace lumen::platform::linux_ {

// Opens addresses with the desktop's default browser through xdg-open, and says so when no browser took the
// address. Called off the UI thread: it waits for xdg-open's answer.
class DesktopLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
};

}  // namespace lumen::platform::linux_
