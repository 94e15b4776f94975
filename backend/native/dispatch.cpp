#include <string>

#include "native/commands.h"

namespace lumen::native {
namespace {

using rapidjson::StringRef;

constexpr std::string_view kScriptActions[] = {
    "copy", "snapshot", "paste", "replace", "dictate", "microphone-settings", "writing-settings"};

}  // namespace

kernel::Reply native_action(Runner& runner, std::string_view action, std::string_view text,
                            const common::JsonValue* target, int64_t hwnd) {
  if (action == "stop-dictation") {
    // Answered here: the running dictation's own run sees the generation move and ends its child.
    runner.next_dictation_generation();
    return std::string(R"({"status":"Dictation stopped"})");
  }
  common::JsonDocument request(rapidjson::kObjectType);
  auto& a = request.GetAllocator();
  if (action == "restore-clipboard") {
    auto backup = runner.clipboard_backup();
    if (!backup) return std::unexpected(std::string(kNoBackup));
    common::JsonDocument copy;
    if (!common::parse(*backup, copy)) return std::unexpected(std::string(kNoBackup));
    request.AddMember("action", "restore-clipboard", a);
    request.AddMember("backup", common::JsonValue(copy, a), a);
    auto restored = runner.run_script(request);
    // A failed restore keeps the backup so the student can try again.
    if (restored) runner.set_clipboard_backup(std::nullopt);
    return restored;
  }
  bool known = false;
  for (auto name : kScriptActions) known = known || name == action;
  if (!known) return std::unexpected(std::string(kUnknownAction));
  request.AddMember("action",
                    common::JsonValue(action.data(), static_cast<rapidjson::SizeType>(action.size()), a), a);
  request.AddMember("text", common::JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), a),
                    a);
  common::JsonValue target_copy;
  if (target != nullptr) target_copy.CopyFrom(*target, a);
  request.AddMember("target", target_copy, a);
  request.AddMember("hwnd", hwnd, a);
  return runner.run_script(request);
}

kernel::Reply convert_heic(Runner& runner, std::string_view path) {
  common::JsonDocument request(rapidjson::kObjectType);
  auto& a = request.GetAllocator();
  request.AddMember("action", "heic", a);
  request.AddMember("path", common::JsonValue(path.data(), static_cast<rapidjson::SizeType>(path.size()), a),
                    a);
  return runner.run_script(request);
}

}  // namespace lumen::native
