#include "features/context_shortcut.h"

#include "kernel/backend.h"

namespace lumen::features {

std::expected<void, std::string> set_context_shortcut(kernel::Backend& backend, bool enabled) {
  auto& p = backend.platform();
  if (!p.shortcuts)
    return std::unexpected(std::string("Context shortcut is unavailable: there is no shortcut facility"));
  if (p.shortcuts->is_registered(kContextShortcut)) {
    if (auto removed = p.shortcuts->remove(kContextShortcut); !removed) return removed;
  }
  if (!enabled) return {};
  auto added = p.shortcuts->add(kContextShortcut, [&backend](platform::KeyState state) {
    if (state != platform::KeyState::Released) return;
    if (auto& events = backend.platform().events) events->emit("context-request", "null");
  });
  if (!added) return std::unexpected("Context shortcut is unavailable: " + added.error());
  return {};
}

void register_context_shortcut_command(kernel::CommandTable& table) {
  table.add({"set_context_shortcut",
             {{"enabled", kernel::ArgKind::Boolean}},
             kernel::RunsOn::EventLoop,
             [](kernel::Backend& b, common::JsonValue& args) -> kernel::Reply {
               auto set = set_context_shortcut(b, common::find_member(args, "enabled")->GetBool());
               if (!set) return std::unexpected(set.error());
               return std::string("null");
             }});
}

}  // namespace lumen::features
