// The clipboard after the helper exits. On X11 the clipboard belongs to a live client, so a background
// process takes CLIPBOARD and serves it until another program takes it over, as the desktop's own clipboard
// tools do. The helper replies only once that process owns the selection, so a paste right after the reply
// finds the data. During a paste, such a process keeps the student's clipboard from before the paste begins.
#include "native/linux/clipboard.h"
#include "native/linux/helper.h"

#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/error.h"

namespace lumen::native::helper {
namespace {

void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string read_to_end(int fd) {
  std::string message;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  return message;
}

// Closes every descriptor from 3 up except `keep`.
void close_all_but(int keep) {
  bool closed = keep <= 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
  closed = ::close_range(static_cast<unsigned>(std::max(keep, 2)) + 1, ~0U, 0) == 0 && closed;
  if (closed) return;
  // A kernel without close_range: one by one.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Starts a process that belongs to nobody: detached twice, so it is nobody's child to wait for, and holding
// none of the helper's descriptors but `keep`. The runner reads the helper's output to its end, which must
// come when the helper exits; and the X server must see the helper's own connection close when the helper
// ends, which it would not while a copy of it stayed open here. True in the new process; false in the helper
// once the middle child is gone.
std::expected<bool, std::string> fork_detached(int keep) {
  const pid_t first = ::fork();
  if (first < 0) return std::unexpected(platform::linux_::system_message(errno));
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    close_all_but(keep);
    return true;
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Parses what a background owner reported: "+" and the ownership time, "=" when the clipboard changed hands
// first, "!" and the sentence for a failure; nothing at all means the process died.
std::expected<std::optional<uint32_t>, std::string> ownership_report(const std::string& message) {
  if (message == "=") return std::optional<uint32_t>();
  if (message.starts_with("!")) return std::unexpected(message.substr(1));
  if (!message.starts_with("+")) return std::unexpected(std::string("The clipboard is not available"));
  return std::optional<uint32_t>(static_cast<uint32_t>(std::stoul(message.substr(1))));
}

// Runs in the background process on a connection of its own (the helper's is never used from two processes).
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

// The keeper's life: watch who takes the clipboard until the helper says what to do or is gone, then put the
// copy back if the clipboard is still the paste's.
[[noreturn]] void keep(const ClipboardCopy& content, Window paste_window, int link) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    write_all(link, "!No X display is available");
    _exit(0);
  }
  {
    SelectionOwner owner(display, content);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    int fixes_base = -1, error_base = 0;
    if (!XFixesQueryExtension(display, &fixes_base, &error_base)) fixes_base = -1;
    // The owner's watch on clipboard changes is in place before the helper may take the clipboard.
    XSync(display, False);
    write_all(link, "k");

    bool others_took_it = false;
    const auto take_events = [&] {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (fixes_base < 0 || event.type != fixes_base + XFixesSelectionNotify) continue;
        const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        // Set by some client other than the paste (clearing it counts too); the paste's window going away
        // with the helper is not a change of hands.
        if (change.subtype == XFixesSetSelectionOwnerNotify && change.selection == clipboard &&
            change.owner != paste_window && change.owner != owner.window()) {
          others_took_it = true;
        }
      }
    };
    char order = 0;  // 'r': restore; 'd': leave; nothing: the helper is gone, which asks for a restore
    for (;;) {
      take_events();
      pollfd fds[2] = {{link, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(link, &order, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) order = 0;
        break;
      }
    }
    if (order == 'd') _exit(0);
    // The owner as of now; every change before it is in the queue once the answer is.
    const Window now = XGetSelectionOwner(display, clipboard);
    take_events();
    if (others_took_it || (now != paste_window && now != None)) {
      write_all(link, "=");
      _exit(0);
    }
    auto taken = owner.take(true);
    if (!taken) {
      write_all(link, "!" + taken.error());
      _exit(0);
    }
    write_all(link, "+" + std::to_string(*taken));
    ::close(link);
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
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(platform::linux_::system_message(errno));
  auto forked = fork_detached(report[1]);
  if (forked && *forked) serve(content, expected_owner, stamped, report[1]);
  ::close(report[1]);
  if (!forked) {
    ::close(report[0]);
    return std::unexpected(forked.error());
  }
  const std::string message = read_to_end(report[0]);
  ::close(report[0]);
  return ownership_report(message);
}

std::expected<ClipboardKeeper, std::string> ClipboardKeeper::start(Display* display,
                                                                   const ClipboardCopy& content,
                                                                   Window paste_window) {
  // The helper's requests so far reach the server before a second process exists beside it.
  XSync(display, False);
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    return std::unexpected(platform::linux_::system_message(errno));
  }
  auto forked = fork_detached(link[1]);
  if (forked && *forked) keep(content, paste_window, link[1]);
  ::close(link[1]);
  if (!forked) {
    ::close(link[0]);
    return std::unexpected(forked.error());
  }
  char ready = 0;
  ssize_t n;
  while ((n = ::read(link[0], &ready, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1 || ready != 'k') {
    std::string message = n == 1 ? std::string(1, ready) + read_to_end(link[0]) : std::string();
    ::close(link[0]);
    if (message.starts_with("!")) return std::unexpected(message.substr(1));
    return std::unexpected(std::string("The clipboard is not available"));
  }
  return ClipboardKeeper(link[0], link[0]);
}

ClipboardKeeper::ClipboardKeeper(ClipboardKeeper&& other) noexcept
    : command_(std::exchange(other.command_, -1)), report_(std::exchange(other.report_, -1)) {}

ClipboardKeeper::~ClipboardKeeper() {
  dismiss();
}

std::expected<std::optional<uint32_t>, std::string> ClipboardKeeper::restore() {
  if (command_ < 0) return std::unexpected(std::string("The clipboard is not available"));
  write_all(command_, "r");
  const std::string message = read_to_end(report_);
  ::close(command_);
  command_ = report_ = -1;
  return ownership_report(message);
}

void ClipboardKeeper::dismiss() {
  if (command_ < 0) return;
  write_all(command_, "d");
  ::close(command_);
  command_ = report_ = -1;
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
