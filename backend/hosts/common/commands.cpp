#include "hosts/common/commands.h"

#include <utility>

#include "features/attachments.h"
#include "features/context_shortcut.h"
#include "features/island.h"
#include "features/open_link.h"
#include "native/commands.h"
#include "native/paste_queue.h"
#include "providers/commands.h"
#include "providers/keys.h"

namespace lumen::hosts {
namespace {

using kernel::ArgKind;
using kernel::Backend;
using kernel::Reply;
using kernel::RunsOn;

std::string text_arg(const common::JsonValue& args, std::string_view name) {
  return std::string(common::view_of(*common::find_member(args, name)));
}

void register_foundation_commands(kernel::CommandTable& table, features::StateStore& store) {
  table.add({"load_state",
             {},
             RunsOn::EventLoop,
             [&store](Backend& b, common::JsonValue&) -> Reply {
               Reply loaded = store.load();
               // The page listens before it asks for the history, so the sentence reaches its status line.
               // The host's own (why it loaded the page again) goes the same way, to the page that asks next.
               std::string host_notice =
                   b.runtime().notice.with([](std::string& kept) { return std::exchange(kept, {}); });
               for (const std::string& notice : {store.take_notice(), host_notice}) {
                 if (!notice.empty() && b.platform().events)
                   b.platform().events->emit("notice", common::quote(notice));
               }
               return loaded;
             },
             kernel::WorkerSafe::Yes});
  table.add({"save_state",
             {{"state", ArgKind::Any}},
             RunsOn::EventLoop,
             [&store](Backend&, common::JsonValue& args) -> Reply {
               auto saved = store.save(*common::find_member(args, "state"));
               if (!saved) return std::unexpected(saved.error());
               return std::string("null");
             },
             kernel::WorkerSafe::Yes});
  table.add({"key_status", {}, RunsOn::EventLoop, [](Backend& b, common::JsonValue&) -> Reply {
               return providers::key_status(*b.platform().credentials);
             }});
  table.add({"save_key",
             {{"provider", ArgKind::Text}, {"key", ArgKind::Text}},
             RunsOn::EventLoop,
             [](Backend& b, common::JsonValue& args) -> Reply {
               auto saved = providers::save_key(*b.platform().credentials, text_arg(args, "provider"),
                                                text_arg(args, "key"));
               if (!saved) return std::unexpected(saved.error());
               return std::string("null");
             }});
  table.add(
      {"stop", {{"id", ArgKind::Text}}, RunsOn::EventLoop, [](Backend& b, common::JsonValue& args) -> Reply {
         b.runtime().stop_table.stop(text_arg(args, "id"));
         return std::string("null");
       }});
  // On a task: the launcher waits for the desktop's opener to say whether a browser took the link.
  table.add(
      {"open_link", {{"url", ArgKind::Text}}, RunsOn::Task, [](Backend& b, common::JsonValue& args) -> Reply {
         auto opened = features::open_link(*b.platform().launcher, text_arg(args, "url"));
         if (!opened) return std::unexpected(opened.error());
         return std::string("null");
       }});
}

}  // namespace

CommandState::CommandState(platform::Platform& platform)
    : state(platform.data_folder, *platform.credentials, state_file_lock) {}

void register_all_commands(kernel::Backend& backend, CommandState& state) {
  kernel::CommandTable& table = backend.commands();
  register_foundation_commands(table, state.state);
  providers::register_provider_commands(table, state.provider_limits);
  features::register_island_commands(table);
  features::register_context_shortcut_command(table);
  features::register_attachment_commands(table);
  native::register_native_commands(table, backend.platform());
  native::register_paste_queue_command(table);
}

}  // namespace lumen::hosts
