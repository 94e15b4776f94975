// Keystrokes into the focused window through XTest.
#pragma once

#include <expected>
#include <string>

#include "native/linux/x11_window.h"

namespace lumen::native::helper {

// Waits up to about 2 s for Ctrl, Shift and Alt to be released; false when they are still held.
bool wait_for_modifiers_released(Display* display);

// Ctrl+V to whatever window has the keyboard focus.
std::expected<void, std::string> send_paste_chord(Display* display);

}  // namespace lumen::native::helper
