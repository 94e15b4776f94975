#include "providers/commands.h"

#include "kernel/backend.h"

namespace lumen::providers {
namespace {

std::string_view text_arg(const common::JsonValue& args, std::string_view name) {
  return common::view_of(*common::find_member(args, name));
}

std::string json_list(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (const std::string& text : texts) {
    if (json.size() > 1) json += ',';
    json += common::quote(text);
  }
  json += ']';
  return json;
}

}  // namespace

void register_provider_commands(kernel::CommandTable& table, const Limits& limits) {
  using kernel::ArgKind;
  table.add({"generate",
             {{"id", ArgKind::Text},
              {"provider", ArgKind::Text},
              {"endpoint", ArgKind::Text},
              {"model", ArgKind::Text},
              {"messages", ArgKind::List},
              {"system", ArgKind::Text}},
             kernel::RunsOn::Task,
             [&limits](kernel::Backend& backend, common::JsonValue& args) -> kernel::Reply {
               return generate(backend, limits,
                               {text_arg(args, "id"), text_arg(args, "provider"), text_arg(args, "endpoint"),
                                text_arg(args, "model"), *common::find_member(args, "messages"),
                                text_arg(args, "system")});
             }});
  table.add({"models",
             {{"provider", ArgKind::Text}, {"endpoint", ArgKind::Text}},
             kernel::RunsOn::Task,
             [&limits](kernel::Backend& backend, common::JsonValue& args) -> kernel::Reply {
               auto ids = list_models(*backend.platform().credentials, text_arg(args, "provider"),
                                      text_arg(args, "endpoint"), limits);
               if (!ids) return std::unexpected(std::move(ids.error()));
               return json_list(*ids);
             }});
}

}  // namespace lumen::providers
