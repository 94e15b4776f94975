// The main window and the displays it can sit on. The portable island code (placement, visible region)
// decides sizes and positions; the platform only performs them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace lumen::platform {

// The main window never covers less than this many logical pixels: room for the open panel. Windows start at
// this size, before the island is first placed.
inline constexpr int32_t kMinWindowWidth = 760;
inline constexpr int32_t kMinWindowHeight = 650;

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;  // physical pixels
};

struct Display {
  Rect bounds;       // physical pixels, in the desktop's coordinate space
  Rect work_area;    // bounds less task bars and panels
  double scale = 1;  // physical pixels per logical pixel
  std::string name;  // the system's name for the monitor, used in labels
  bool primary = false;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // In the system's order; the index into this list is the display index of the page's setting.
  // Any thread (the capture asks from a task): the Linux adapter asks the event-loop thread and waits for its
  // answer; Win32's enumeration is safe from any thread.
  virtual std::expected<std::vector<Display>, std::string> list() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  // Moves and sizes the window (physical pixels) without activating it. Event-loop thread only (the Windows
  // adapter would pass a call from elsewhere to it; the Linux one does not).
  virtual std::expected<void, std::string> set_frame(const Rect& frame) = 0;
  // Limits what is drawn and hit-tested to `visible` (window coordinates, physical pixels). Event-loop thread
  // only.
  virtual std::expected<void, std::string> set_visible_region(const Rect& visible) = 0;
  // The window's frame. Any thread (the capture asks from a task): the Linux adapter runs it on the
  // event-loop thread and waits, Win32 answers from any.
  virtual std::expected<Rect, std::string> frame() = 0;
  // Shows the window, brings it forward and gives the page the keyboard. Any thread: from another, it runs on
  // the event-loop thread and the caller waits for it.
  virtual void show_and_focus() = 0;
  // Hides the window without ending anything in it. Any thread, as `show_and_focus`.
  virtual void hide() = 0;
  // Shows the window without activating it. Any thread, as `show_and_focus`.
  virtual void show() = 0;
};

}  // namespace lumen::platform
