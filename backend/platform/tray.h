// The tray icon and its menu.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace lumen::platform {

struct TrayItem {
  std::string id;     // reported to the handler
  std::string label;  // shown
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon with `items` (an empty id draws a separator); called once, by the start-up step.
  // Event-loop thread only. `on_choose` runs on the event-loop thread, with the chosen item's id.
  virtual std::expected<void, std::string> show(const std::vector<TrayItem>& items,
                                                std::function<void(const std::string& id)> on_choose) = 0;
};

}  // namespace lumen::platform
