#include "native/linux/xtest_keys.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace lumen::native::helper {

bool wait_for_modifiers_released(Display* display) {
  KeyCode codes[6] = {};
  const KeySym syms[] = {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R};
  for (int i = 0; i < 6; ++i) codes[i] = XKeysymToKeycode(display, syms[i]);
  // A second chord must not go out while the keys of the chord that started the paste are still held: with
  // Shift or Alt down the application sees a different shortcut and nothing is pasted.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    bool held = false;
    for (KeyCode code : codes) held = held || (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0);
    if (!held) return true;
    if (attempt < 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::expected<void, std::string> send_paste_chord(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    return std::unexpected(std::string("This display does not accept simulated keystrokes"));
  }
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  if (control == 0 || v == 0) return std::unexpected(std::string("The keyboard has no Ctrl+V"));
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, v, True, CurrentTime);
  XTestFakeKeyEvent(display, v, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XFlush(display);
  return {};
}

}  // namespace lumen::native::helper
