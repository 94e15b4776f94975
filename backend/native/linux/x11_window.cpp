#include "native/linux/x11_window.h"

#include <X11/Xatom.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace lumen::native::helper {
namespace {

int g_x_errors = 0;

int count_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

Window top_level_of(Display* display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  while (window != 0 && XQueryTree(display, window, &root, &parent, &children, &count)) {
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
  return window;
}

long cardinal_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = 0;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (count == 1 && format == 32) value = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return value;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

DisplayPtr open_display() {
  XSetErrorHandler(count_error);
  return DisplayPtr(XOpenDisplay(nullptr));
}

int x_error_count() {
  return g_x_errors;
}
void reset_x_errors() {
  g_x_errors = 0;
}

Window front_window(Display* display) {
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active != None) {
    if (Window w =
            static_cast<Window>(cardinal_property(display, DefaultRootWindow(display), active, XA_WINDOW));
        w != 0) {
      return w;
    }
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return top_level_of(display, focus);
}

std::expected<void, std::string> focus_target(Display* display, int64_t handle) {
  if (handle == 0) return std::unexpected(std::string("Open a document first"));
  const Window window = static_cast<Window>(handle);
  if (front_window(display) != window) {
    reset_x_errors();
    // Ask the window manager as a pager would, and raise and focus it ourselves for a desktop without one.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the request is the user's own
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    if (x_error_count() != 0) return std::unexpected(std::string("Windows did not allow focus restoration"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(180));
  if (front_window(display) != window) return std::unexpected(std::string("Destination changed"));
  return {};
}

int window_pid(Display* display, Window window) {
  Atom pid = XInternAtom(display, "_NET_WM_PID", True);
  if (pid == None || window == 0) return 0;
  return static_cast<int>(cardinal_property(display, window, pid, XA_CARDINAL));
}

std::string process_name(int pid) {
  if (pid <= 0) return {};
  const std::string folder = "/proc/" + std::to_string(pid);
  std::string command = read_file(folder + "/cmdline");
  command = command.substr(0, command.find('\0'));
  if (auto slash = command.rfind('/'); slash != std::string::npos) command.erase(0, slash + 1);
  // Some programs rewrite their arguments into a title; the kernel's name is the fallback.
  if (command.empty() || command.find(' ') != std::string::npos) {
    command = read_file(folder + "/comm");
    while (!command.empty() && command.back() == '\n') command.pop_back();
  }
  return command;
}

int parent_pid(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

}  // namespace lumen::native::helper
