#include "main/backend.h"

#include "main/attachments.h"
#include "main/context_shortcut.h"
#include "main/island.h"
#include "main/open_link.h"
#include "native/commands.h"
#include "native/paste_queue.h"
#include "providers/commands.h"
#include "providers/keys.h"

namespace lumen::main {
namespace {

std::string text_arg(const common::JsonValue& args, std::string_view name) {
  return std::string(common::view_of(*common::find_member(args, name)));
}

void register_foundation_commands(CommandTable& table) {
  table.add({"load_state",
             {},
             RunsOn::EventLoop,
             [](Backend& b, common::JsonValue&) -> Reply { return b.state().load(); },
             /*worker_safe=*/true});
  table.add({"save_state",
             {{"state", ArgKind::Any}},
             RunsOn::EventLoop,
             [](Backend& b, common::JsonValue& args) -> Reply {
               auto saved = b.state().save(*common::find_member(args, "state"));
               if (!saved) return std::unexpected(saved.error());
               return std::string("null");
             },
             /*worker_safe=*/true});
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
  table.add({"open_link",
             {{"url", ArgKind::Text}},
             RunsOn::EventLoop,
             [](Backend& b, common::JsonValue& args) -> Reply {
               auto opened = open_link(*b.platform().launcher, text_arg(args, "url"));
               if (!opened) return std::unexpected(opened.error());
               return std::string("null");
             }});
}

}  // namespace

Backend::Backend(platform::Platform& platform)
    : platform_(platform), state_(platform.data_folder, *platform.credentials, runtime_.state_file_lock) {
  register_foundation_commands(commands_);
  providers::register_provider_commands(commands_);
  register_island_commands(commands_);
  register_context_shortcut_command(commands_);
  register_attachment_commands(commands_);
  native::register_native_commands(commands_, platform_);
  native::register_paste_queue_command(commands_);
}

Backend::~Backend() {
  wait_for_tasks();
}

void Backend::dispatch(std::unique_ptr<Call> call, Done done) {
  const Command* command = commands_.find(call->name);
  if (command == nullptr) {
    done(*call, std::unexpected(unknown_command_message(call->name)));
    return;
  }
  if (auto checked = check_arguments(*command, *call->args); !checked) {
    done(*call, std::unexpected(checked.error()));
    return;
  }
  if (command->runs == RunsOn::EventLoop) {
    Reply reply = command->handler(*this, *call->args);
    done(*call, std::move(reply));
    return;
  }
  auto shared_call = std::shared_ptr<Call>(std::move(call));
  auto shared_done = std::make_shared<Done>(std::move(done));
  const bool queued = tasks_.try_post([this, command, shared_call, shared_done] {
    Reply reply = command->handler(*this, *shared_call->args);
    (*shared_done)(*shared_call, std::move(reply));
  });
  if (!queued) (*shared_done)(*shared_call, std::unexpected(std::string(kTooManyTasks)));
}

bool Backend::dispatch_on_worker(std::unique_ptr<Call>& call, const Done& done) {
  const Command* command = commands_.find(call->name);
  if (command == nullptr || !command->worker_safe) return false;
  if (auto checked = check_arguments(*command, *call->args); !checked) {
    done(*call, std::unexpected(checked.error()));
    return true;
  }
  Reply reply = command->handler(*this, *call->args);
  done(*call, std::move(reply));
  return true;
}

void Backend::spawn_task(std::function<void()> work) {
  tasks_.post(std::move(work));
}

void Backend::wait_for_tasks() {
  tasks_.wait_idle();
}

}  // namespace lumen::main
