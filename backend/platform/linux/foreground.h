// The window the user is working in, from the window manager's _NET_ACTIVE_WINDOW (else the top-level window
// holding the keyboard focus) and its _NET_WM_PID. Uses its own XCB connection: the watcher thread never
// touches GDK's, and a window that vanishes between the two reads comes back as an error reply instead of
// reaching Xlib's process-wide error handler.
#pragma once

#include <xcb/xcb.h>

#include "platform/foreground.h"

namespace lumen::platform::linux_ {

class X11Foreground : public Foreground {
 public:
  X11Foreground();
  ~X11Foreground() override;
  ForegroundWindow current() override;

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t active_ = 0, pid_ = 0;
};

}  // namespace lumen::platform::linux_
