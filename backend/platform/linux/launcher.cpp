#include "platform/linux/launcher.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/error.h"

extern char** environ;

namespace lumen::platform::linux_ {
namespace {

// xdg-open hands the address to the desktop's opener or to a running browser and ends within tens of
// milliseconds, with a status that says whether a browser took it. One still running after this is a browser
// it started in its own foreground: that browser has the link.
constexpr int kHandOverMs = 3000;

// Collected on a thread of its own, so it never stays behind as a zombie and no other child is reaped by
// mistake.
void reap_later(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string failure_sentence(int status) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 3:
        return "No web browser could be started to open the link: none is set up on this computer.";
      case 4:
        return "The web browser could not open the link.";
      default:
        return "The link could not be opened: xdg-open ended with status " +
               std::to_string(WEXITSTATUS(status)) + ".";
    }
  }
  return "The link could not be opened: xdg-open was stopped by signal " + std::to_string(WTERMSIG(status)) +
         ".";
}

}  // namespace

std::expected<void, std::string> DesktopLauncher::open_url(const std::string& url) {
  // The address is one argument of the new process, never shell text.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error == ENOENT) {
    return std::unexpected(
        std::string("No web browser could be started to open the link: xdg-open is missing."));
  }
  if (error != 0) return std::unexpected(posix_error("Could not open the link", error) + ".");

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    reap_later(pid);  // a kernel without pidfds: the link is handed over unconfirmed
    return {};
  }
  pollfd ended{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, kHandOverMs);
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  if (ready <= 0) {
    reap_later(pid);
    return {};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(failure_sentence(status));
}

}  // namespace lumen::platform::linux_

namespace lumen::platform {

std::unique_ptr<Launcher> make_system_launcher() {
  return std::make_unique<linux_::DesktopLauncher>();
}

}  // namespace lumen::platform
