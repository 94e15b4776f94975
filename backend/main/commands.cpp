#include "main/commands.h"

#include <algorithm>

namespace lumen::main {
namespace {

const char* kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::Number:
      return "a number";
    case ArgKind::Boolean:
      return "true or false";
    case ArgKind::List:
      return "a list";
    case ArgKind::Object:
      return "an object";
    case ArgKind::Any:
      return "a JSON value";
    case ArgKind::DisplayIndex:
      return "a non-negative whole number or null";
  }
  return "a value";
}

bool matches(ArgKind kind, const common::JsonValue& v) {
  switch (kind) {
    case ArgKind::Text:
      return v.IsString();
    case ArgKind::Number:
      return v.IsNumber();
    case ArgKind::Boolean:
      return v.IsBool();
    case ArgKind::List:
      return v.IsArray();
    case ArgKind::Object:
      return v.IsObject();
    case ArgKind::Any:
      return true;
    case ArgKind::DisplayIndex:
      // Only the integer form: 1.0, -1 and 1.5 are refused, as a whole-number index must be.
      return v.IsNull() || v.IsUint64();
  }
  return false;
}

}  // namespace

void CommandTable::add(Command command) {
  commands_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  return it == commands_.end() ? nullptr : &*it;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

std::expected<void, std::string> check_arguments(const Command& command, const common::JsonValue& args) {
  for (const ArgSpec& spec : command.args) {
    const common::JsonValue* value = common::find_member(args, spec.name);
    const bool nullable = spec.or_null || spec.kind == ArgKind::DisplayIndex;
    if (value == nullptr) {
      if (nullable) continue;
      return std::unexpected("The command " + std::string(command.name) + " needs the argument " +
                             std::string(spec.name) + ".");
    }
    if (value->IsNull() && nullable) continue;
    if (!matches(spec.kind, *value)) {
      return std::unexpected("The argument " + std::string(spec.name) + " of the command " +
                             std::string(command.name) + " must be " + kind_text(spec.kind) + ".");
    }
  }
  return {};
}

std::string unknown_command_message(std::string_view name) {
  return "The command " + std::string(name) + " was not found.";
}

std::expected<std::unique_ptr<Call>, std::pair<std::string, std::string>> parse_call(std::string text) {
  auto call = std::make_unique<Call>();
  call->buffer = std::move(text);
  if (auto parsed = common::parse_in_situ(call->buffer, call->doc); !parsed) {
    return std::unexpected(std::pair{std::string("null"), "The call could not be read: " + parsed.error()});
  }
  if (!call->doc.IsObject()) {
    return std::unexpected(std::pair{std::string("null"), std::string("The call must be a JSON object.")});
  }
  if (const auto* id = common::find_member(call->doc, "id")) call->id_json = common::to_sorted_json(*id);
  if (call->id_json.empty()) call->id_json = "null";
  const auto* cmd = common::find_member(call->doc, "cmd");
  if (cmd == nullptr || !cmd->IsString()) {
    return std::unexpected(std::pair{call->id_json, std::string("The call does not name a command.")});
  }
  call->name = std::string(common::view_of(*cmd));
  auto* args = common::find_member(call->doc, "args");
  call->args = (args != nullptr && args->IsObject()) ? args : &call->no_args;
  return call;
}

}  // namespace lumen::main
