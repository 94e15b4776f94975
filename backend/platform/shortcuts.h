// System-wide keyboard shortcuts. Handlers run on the event-loop thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace lumen::platform {

enum class KeyState { Pressed, Released };

class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // `accelerator` is written like "Ctrl+Shift+Space". Fails with the system's sentence when another program
  // holds the combination or it cannot be registered.
  virtual std::expected<void, std::string> add(const std::string& accelerator,
                                               std::function<void(KeyState)> handler) = 0;
  // Removing a shortcut that is not registered succeeds.
  virtual std::expected<void, std::string> remove(const std::string& accelerator) = 0;
  virtual bool is_registered(const std::string& accelerator) = 0;
};

}  // namespace lumen::platform
