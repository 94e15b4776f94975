#include "native/commands.h"

#include "kernel/backend.h"

namespace lumen::native {

void register_native_commands(kernel::CommandTable& table, platform::Platform& platform) {
  if (platform.processes) script_runner().configure(platform.processes.get(), native_program());
  table.add({"native_action",
             {{"action", kernel::ArgKind::Text},
              {"text", kernel::ArgKind::Text},
              {"target", kernel::ArgKind::Any, true}},
             kernel::RunsOn::Task,
             [](kernel::Backend& b, common::JsonValue& args) -> kernel::Reply {
               // The last outside window is read once, as the command arrives.
               const int64_t hwnd = b.runtime().last_outside_window.load();
               return native_action(script_runner(), common::string_member(args, "action"),
                                    common::string_member(args, "text"), common::find_member(args, "target"),
                                    hwnd);
             }});
  table.add({"capture",
             {{"context", kernel::ArgKind::Boolean}},
             kernel::RunsOn::Task,
             [](kernel::Backend& b, common::JsonValue& args) -> kernel::Reply {
               return capture(b, script_runner(), common::find_member(args, "context")->GetBool());
             }});
}

}  // namespace lumen::native
