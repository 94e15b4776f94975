// The ways into the program from outside its window: the tray menu and a second start. Each becomes an event
// for the page and, where the user expects the window, brings it forward.
#pragma once

#include <string>
#include <vector>

#include "platform/tray.h"

namespace lumen::kernel {
class Backend;
}  // namespace lumen::kernel

namespace lumen::features {

// The five entries, in menu order.
std::vector<platform::TrayItem> tray_items();

// Runs on the event-loop thread when an entry is chosen. Failures are ignored: at worst the window does not
// come forward.
void on_tray_choose(kernel::Backend& backend, const std::string& id);

// Runs in the first instance when the program is started again.
void on_second_start(kernel::Backend& backend);

// Shows the tray icon with its menu, wired to `on_tray_choose`.
void install_tray(kernel::Backend& backend);

}  // namespace lumen::features
