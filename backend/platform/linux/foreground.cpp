#include "platform/linux/foreground.h"

#include <cstdlib>
#include <cstring>

namespace lumen::platform::linux_ {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_generic_error_t* error = nullptr;
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), &error);
  std::free(error);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

bool read_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint32_t& out) {
  // Errors (the window vanished between the two reads) come back here rather than queueing as events.
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), &error);
  std::free(error);
  if (reply == nullptr) return false;
  const bool ok = reply->format == 32 && xcb_get_property_value_length(reply) >= 4;
  if (ok) std::memcpy(&out, xcb_get_property_value(reply), 4);
  std::free(reply);
  return ok;
}

}  // namespace

X11Foreground::X11Foreground() {
  int screen_number = 0;
  connection_ = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  root_ = screens.data->root;
  active_ = intern(connection_, "_NET_ACTIVE_WINDOW");
  pid_ = intern(connection_, "_NET_WM_PID");
}

X11Foreground::~X11Foreground() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

ForegroundWindow X11Foreground::current() {
  ForegroundWindow out;
  if (connection_ == nullptr) return out;
  uint32_t window = 0, pid = 0;
  if (read_cardinal(connection_, root_, active_, XCB_ATOM_WINDOW, window) && window != 0) {
    out.handle = window;
    if (read_cardinal(connection_, window, pid_, XCB_ATOM_CARDINAL, pid)) out.process_id = pid;
  }
  return out;
}

}  // namespace lumen::platform::linux_
