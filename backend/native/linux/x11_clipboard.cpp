// The clipboard after the helper exits. On X11 the clipboard belongs to a live client, so a background
// process takes CLIPBOARD and serves it until another program takes it over, as the desktop's own clipboard
// tools do. The helper replies only once that process owns the selection, so a paste right after the reply
// finds the data.
#include "native/linux/clipboard.h"
#include "native/linux/helper.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumen::native::helper {
namespace {

void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs in the background process on a connection of its own (the helper's is never used from two processes).
// Reports "+" and the ownership time, "=" when the clipboard changed hands first, "!" and the sentence for a
// failure; nothing at all means the process died.
[[noreturn]] void serve(const ClipboardCopy& content, std::optional<Window> expected_owner, bool stamped,
                        int report) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    write_all(report, "!No X display is available");
    _exit(0);
  }
  {
    SelectionOwner owner(display, content);
    // The clipboard must not have changed hands since the helper decided to put this back.
    if (expected_owner &&
        XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) != *expected_owner) {
      write_all(report, "=");
      _exit(0);
    }
    auto taken = owner.take(stamped);
    if (!taken) {
      write_all(report, "!" + taken.error());
      _exit(0);
    }
    write_all(report, "+" + std::to_string(*taken));
    ::close(report);
    owner.serve_forever();
  }
  XCloseDisplay(display);
  _exit(0);
}

}  // namespace

std::expected<std::optional<uint32_t>, std::string> serve_in_background(const ClipboardCopy& content,
                                                                        std::optional<Window> expected_owner,
                                                                        bool stamped) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    ::close(report[0]), ::close(report[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (first == 0) {
    // Detached twice so the server is nobody's child to wait for and holds none of the runner's pipes: the
    // runner reads our standard output to its end, which must come when the helper exits.
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    serve(content, expected_owner, stamped, report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  std::string message;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  if (message == "=") return std::optional<uint32_t>();
  if (message.starts_with("!")) return std::unexpected(message.substr(1));
  if (!message.starts_with("+")) return std::unexpected(std::string("The clipboard is not available"));
  return std::optional<uint32_t>(static_cast<uint32_t>(std::stoul(message.substr(1))));
}

Outcome copy_text(std::string_view text) {
  // Whoever owns the clipboard now loses it. No stamp: a copy is never taken for the clipboard a paste put
  // back, so it always counts as newer than a paste's backup.
  auto served = serve_in_background(text_content(std::string(text)), std::nullopt, false);
  if (!served) return std::unexpected(served.error());
  if (!*served) return std::unexpected(std::string("The clipboard is not available"));
  return std::string(R"({"status":"Copied"})");
}

}  // namespace lumen::native::helper
