// The window the user is working in: the foreground window and the process that owns it, with what tells the
// windows nobody works in apart.
#pragma once

#include <windows.h>

#include <string>

#include "platform/foreground.h"

namespace lumen::platform::windows {

// What decides whether a window is one the student works in.
struct WindowTraits {
  std::wstring class_name;
  bool visible = true;
  bool cloaked = false;  // kept off screen by the window manager (another virtual desktop, a suspended app)
  bool tool_window = false;  // WS_EX_TOOLWINDOW: palettes, pop-up menus, floating toolbars
};

WindowTraits traits_of(HWND window);
bool is_workplace(const WindowTraits& traits);

// Whether `process` is `root` or was started by it, directly or through its children (the web view's browser
// and its renderers). A parent counts only when it started before its child: Windows gives the number of an
// ended process to later ones.
bool started_by(DWORD process, DWORD root);

class Win32Foreground : public Foreground {
 public:
  ForegroundWindow current() override;

 private:
  // The watcher asks every 180 ms; the process tree is walked again only when the foreground's owner changes.
  DWORD last_owner_ = 0;
  bool last_owner_ours_ = false;
};

}  // namespace lumen::platform::windows
