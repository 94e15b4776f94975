// Copy on X11: the clipboard belongs to a live client, so a background process takes CLIPBOARD and serves the text
// until another program takes it over, as the desktop's own clipboard tools do. The reply is sent only once that
// process owns the selection, so a paste right after "Copied" finds the text.
// Before Xlib, whose macros (Bool, Status, None) would break the JSON headers.
#include "common/base64.h"
#include "native/linux/helper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>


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

// Runs in the background process: takes the selection, tells the parent ("" for success, else the sentence),
// then serves requests until the selection is lost.
// Reports are "+" for ownership, "!" and the sentence for a failure; nothing at all means the process died.
[[noreturn]] void serve(const std::string& text, int report) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    write_all(report, "!" "No X display is available");
    _exit(0);
  }
  // Without INCR transfers one property holds at most a request's worth of bytes.
  long max_request = XExtendedMaxRequestSize(display);
  if (max_request == 0) max_request = XMaxRequestSize(display);
  if (static_cast<long>(text.size()) > max_request * 4 - 1024) {
    write_all(report, "!" "The text is too long to copy");
    _exit(0);
  }
  const Window root = DefaultRootWindow(display);
  const Window window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom plain = XInternAtom(display, "text/plain;charset=utf-8", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom timestamp_atom = XInternAtom(display, "TIMESTAMP", False);
  const Atom text_atom = XInternAtom(display, "TEXT", False);

  // A real server time for the ownership (CurrentTime makes later owners' claims ambiguous): a zero-length append
  // to our own property answers with a PropertyNotify carrying it.
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  do {
    XNextEvent(display, &event);
  } while (event.type != PropertyNotify);
  const Time owned_at = event.xproperty.time;
  XSetSelectionOwner(display, clipboard, window, owned_at);
  if (XGetSelectionOwner(display, clipboard) != window) {
    write_all(report, "!" "The clipboard is not available");
    _exit(0);
  }
  write_all(report, "+");
  ::close(report);

  for (;;) {
    XNextEvent(display, &event);
    if (event.type == SelectionClear) break;  // another program owns the clipboard now
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    answer.property = request.property == None ? request.target : request.property;  // obsolete clients
    if (request.target == targets) {
      const Atom offered[] = {targets, timestamp_atom, utf8, plain, XA_STRING, text_atom};
      XChangeProperty(display, request.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), std::size(offered));
    } else if (request.target == timestamp_atom) {
      const long time = static_cast<long>(owned_at);
      XChangeProperty(display, request.requestor, answer.property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
    } else if (request.target == utf8 || request.target == plain || request.target == XA_STRING ||
               request.target == text_atom) {
      // STRING is Latin-1 by the protocol; the text is offered as UTF-8 bytes there too, which is what the
      // desktop's own tools do and what clients asking for STRING in practice accept.
      const Atom type = request.target == text_atom ? utf8 : request.target;
      XChangeProperty(display, request.requestor, answer.property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else {
      answer.property = None;  // a format we do not offer
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XFlush(display);
  }
  XCloseDisplay(display);
  _exit(0);
}

}  // namespace

Outcome copy_text(std::string_view text_view) {
  const std::string text(text_view);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    ::close(report[0]), ::close(report[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (first == 0) {
    // Detached twice so the server is nobody's child to wait for, and holds none of the runner's pipes: the runner
    // reads our standard output to its end, which must come when this helper exits.
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    serve(text, report[1]);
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
  if (message.starts_with("!")) return std::unexpected(message.substr(1));
  if (message != "+") return std::unexpected(std::string("The clipboard is not available"));
  return std::string(R"({"status":"Copied"})");
}

}  // namespace lumen::native::helper
