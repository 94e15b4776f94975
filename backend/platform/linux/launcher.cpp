#include "platform/linux/launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "platform/linux/error.h"

extern char** environ;

namespace lumen::platform::linux_ {

std::expected<void, std::string> DesktopLauncher::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  // The address is one argument of the new process, never shell text.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return std::unexpected(posix_error("Could not open the link", error) + ".");
  children_.push_back(pid);
  return {};
}

}  // namespace lumen::platform::linux_

namespace lumen::platform {

std::unique_ptr<Launcher> make_system_launcher() {
  return std::make_unique<linux_::DesktopLauncher>();
}

}  // namespace lumen::platform
