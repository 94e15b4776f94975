// The context shortcut: Ctrl+Shift+Space anywhere on the desktop asks the page for a screenshot of the window
// the student was working in, together with its selected text. It acts on release, so the chord's keys are up
// again before anything reads the other application.
#pragma once

#include <expected>
#include <string>

#include "kernel/commands.h"

namespace lumen::kernel {
class Backend;
}  // namespace lumen::kernel

namespace lumen::features {

inline constexpr const char* kContextShortcut = "Ctrl+Shift+Space";

// Releases the chord if this program holds it, then registers it again when `enabled`.
std::expected<void, std::string> set_context_shortcut(kernel::Backend& backend, bool enabled);

// Registers `set_context_shortcut`.
void register_context_shortcut_command(kernel::CommandTable& table);

}  // namespace lumen::features
