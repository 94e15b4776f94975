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

bool read_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                   uint32_t& out) {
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

// The top-level window (a child of the root) holding `window`, or 0.
xcb_window_t top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  // A window tree is shallow; the bound only guards against a server answering nonsense.
  for (int depth = 0; depth < 64 && window != 0; ++depth) {
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), &error);
    std::free(error);
    if (tree == nullptr) return 0;
    const xcb_window_t parent = tree->parent;
    std::free(tree);
    if (parent == root) return window;
    window = parent;
  }
  return 0;
}

// Without a window manager nobody publishes _NET_ACTIVE_WINDOW; the window holding the keyboard focus is then
// the one the user works in.
xcb_window_t focused_top_level(xcb_connection_t* c, xcb_window_t root) {
  xcb_generic_error_t* error = nullptr;
  xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error);
  std::free(error);
  if (focus == nullptr) return 0;
  const xcb_window_t window = focus->focus;
  std::free(focus);
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root) return 0;
  return top_level_of(c, root, window);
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
  if (!read_cardinal(connection_, root_, active_, XCB_ATOM_WINDOW, window) || window == 0) {
    window = focused_top_level(connection_, root_);
  }
  if (window != 0) {
    out.handle = window;
    if (read_cardinal(connection_, window, pid_, XCB_ATOM_CARDINAL, pid)) out.process_id = pid;
  }
  return out;
}

}  // namespace lumen::platform::linux_
