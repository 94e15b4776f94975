// System-wide shortcuts on X11: a passive key grab on the root window for each chord, events read through a
// GDK filter on the main thread.
#pragma once

#include <X11/Xlib.h>
#include <gdk/gdk.h>

#include <map>
#include <string>

#include "platform/chord.h"
#include "platform/shortcuts.h"

namespace lumen::platform::linux_ {

class X11Shortcuts : public Shortcuts {
 public:
  X11Shortcuts();
  ~X11Shortcuts() override;

  std::expected<void, std::string> add(const std::string& accelerator,
                                       std::function<void(KeyState)> handler) override;
  std::expected<void, std::string> remove(const std::string& accelerator) override;
  bool is_registered(const std::string& accelerator) override;

 private:
  // A chord as the X server names it.
  struct Grabbed {
    int keycode = 0;
    unsigned int modifiers = 0;
  };
  struct Grab {
    Grabbed chord;
    std::function<void(KeyState)> handler;
    bool down = false;
  };
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  std::expected<Grabbed, std::string> parse(const std::string& accelerator) const;
  void ungrab(const Grabbed& chord);

  Display* display_ = nullptr;
  ::Window root_ = 0;
  std::map<std::string, Grab> grabs_;
};

}  // namespace lumen::platform::linux_
