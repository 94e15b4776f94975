/*
 * Parses one request and hands it to the operation its `action` names; the operation's reply or
 * failure passes through unchanged.
 */
#include "native/linux/helper.h"

namespace lumen::native::helper {

Outcome run(const std::string& input) {
  common::JsonDocument request;
  // The member lookups below need an object, so valid JSON of another kind, such as an array, is
  // refused as well.
  if (!common::parse(input, request) || !request.IsObject())
    return std::unexpected(std::string("Unreadable request"));
  const std::string_view action = common::string_member(request, "action");
  if (action == "heic") {
    const auto* path = common::find_string_member(request, "path");
    if (path == nullptr) return std::unexpected(std::string("No file to convert"));
    return convert_heic(common::view_of(*path));
  }
  if (action == "capture") return capture(request);
  if (action == "copy") return copy_text(common::string_member(request, "text"));
  if (action == "snapshot") return snapshot(request);
  if (action == "paste") return paste(request, false);
  // Same path as paste, but true makes it fail when the field has no selection to replace.
  if (action == "replace") return paste(request, true);
  if (action == "queue-paste") return queue_paste(request);
  if (action == "restore-clipboard") return restore_clipboard(request);
  if (action == "dictate") return dictate(request);
  if (action == "microphone-settings" || action == "writing-settings") return open_settings(action);
  return std::unexpected(std::string("Unknown operation"));
}

}  // namespace lumen::native::helper
