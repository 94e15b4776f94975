// Hands a web address to the user's default browser.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace lumen::platform {

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Starts the desktop's browser on `url` without waiting for it. `url` travels as one argument of a new
  // process, never through a shell. Fails with the system's sentence when the process cannot start.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// The desktop's own way of opening addresses on this platform.
std::unique_ptr<Launcher> make_system_launcher();

}  // namespace lumen::platform
