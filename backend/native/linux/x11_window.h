// Windows of other applications on X11: which one is in front, bringing one to the front, and whose it is.
#pragma once

// Xlib's macros (Bool, Status, None) break the JSON headers, so those come first wherever this is included.
#include "common/json.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace lumen::native::helper {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display with an error handler that counts errors instead of ending the process: a window of
// another program can vanish between two calls.
DisplayPtr open_display();
int x_error_count();
void reset_x_errors();

// The window in front: the window manager's active window when there is one, else the top-level window that
// holds the input focus (a bare X server has no window manager). 0 when there is none.
Window front_window(Display* display);

// Brings `handle` to the front and checks, 180 ms later, that it stayed there.
std::expected<void, std::string> focus_target(Display* display, int64_t handle);

// The process that owns a top-level window (_NET_WM_PID), 0 when the window does not say.
int window_pid(Display* display, Window window);

// A process's program name: the file name of its first argument, else the kernel's short name; "" when gone.
std::string process_name(int pid);
int parent_pid(int pid);

}  // namespace lumen::native::helper
