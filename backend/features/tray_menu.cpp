#include "features/tray_menu.h"

#include "common/json.h"
#include "kernel/backend.h"

namespace lumen::features {

std::vector<platform::TrayItem> tray_items() {
  return {{"home", "Open Lumen"},
          {"context", "Open with page context"},
          {"new", "New chat"},
          {"settings", "Settings"},
          {"quit", "Quit Lumen"}};
}

void on_tray_choose(kernel::Backend& backend, const std::string& id) {
  auto& p = backend.platform();
  if (id == "quit") {
    if (p.quit) p.quit();
    return;
  }
  if (p.events) {
    if (id == "context") {
      p.events->emit("context-request", "null");
    } else {
      p.events->emit("navigate", common::quote(id));
    }
  }
  if (p.window) p.window->show_and_focus();
}

void on_second_start(kernel::Backend& backend) {
  auto& p = backend.platform();
  if (!p.window) return;
  p.window->show_and_focus();
  if (p.events) p.events->emit("navigate", "\"home\"");
}

void install_tray(kernel::Backend& backend) {
  auto& p = backend.platform();
  if (!p.tray) return;
  // A desktop without a tray still runs the program; the window stays reachable by hovering and a second
  // start.
  (void)p.tray->show(tray_items(), [&backend](const std::string& id) { on_tray_choose(backend, id); });
}

}  // namespace lumen::features
