// System-wide shortcuts through RegisterHotKey. Windows reports only the press; the release is found by
// watching the chord's key until it is up, so handlers can act on release.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "platform/chord.h"
#include "platform/shortcuts.h"

namespace lumen::platform::windows {

// A chord as RegisterHotKey names it.
struct HotKeyChord {
  UINT modifiers = 0;  // MOD_CONTROL, MOD_SHIFT, MOD_ALT, MOD_WIN
  UINT key = 0;        // virtual-key code
};

// The portable chord of `accelerator` (see platform/chord.h), in Windows' codes.
std::expected<HotKeyChord, std::string> parse_accelerator(const std::string& accelerator);

class Win32Shortcuts : public Shortcuts {
 public:
  // Hot keys and the release timer are delivered to `window` (a window of the calling thread), whose owner
  // forwards WM_HOTKEY and WM_TIMER to on_hotkey() and on_timer().
  explicit Win32Shortcuts(HWND window);
  ~Win32Shortcuts() override;

  std::expected<void, std::string> add(const std::string& accelerator,
                                       std::function<void(KeyState)> handler) override;
  std::expected<void, std::string> remove(const std::string& accelerator) override;
  bool is_registered(const std::string& accelerator) override;

  void on_hotkey(int id);
  void on_timer(UINT_PTR timer);

 private:
  struct HotKey {
    int id = 0;
    HotKeyChord chord;
    std::function<void(KeyState)> handler;
    bool down = false;
  };
  HWND window_;
  int next_id_ = 1;
  std::map<std::string, HotKey> keys_;
};

}  // namespace lumen::platform::windows
