#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "platform/launcher.h"

namespace lumen::platform::linux_ {

// Opens addresses with the desktop's default browser through xdg-open.
class DesktopLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;

 private:
  // xdg-open exits as soon as it has handed the address over; its exit status is collected on a later call so
  // no thread waits for it and no other child of the process is reaped by mistake.
  std::mutex mutex_;
  std::vector<pid_t> children_;
};

}  // namespace lumen::platform::linux_
