// The page's ways into the native child: `native_action` (text actions, dictation, Settings pages, clipboard
// restore) and `capture` (a screenshot of the island's display or of the window the student was working in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kernel/commands.h"
#include "native/runner.h"
#include "platform/platform.h"

namespace lumen::kernel {
class Backend;
}

namespace lumen::native {

inline constexpr std::string_view kUnknownAction = "Unknown native action";
inline constexpr std::string_view kNoBackup = "No clipboard backup is available";

// The dispatch of `native_action`, by exact action name. `target` may be null (absent); `hwnd` is the last
// outside window as read when the command arrived.
kernel::Reply native_action(Runner& runner, std::string_view action, std::string_view text,
                            const common::JsonValue* target, int64_t hwnd);

// The `capture` command against the backend's window and displays.
kernel::Reply capture(kernel::Backend& backend, Runner& runner, bool context);

// The request the HEIC import sends (the reply is the file record).
kernel::Reply convert_heic(Runner& runner, std::string_view path);

// Registers `native_action` and `capture`, and points the process-wide runner at the platform's launcher and
// this platform's native child.
void register_native_commands(kernel::CommandTable& table, platform::Platform& platform);

}  // namespace lumen::native
