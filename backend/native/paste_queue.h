// The paste queue: the page hands over an ordered list of prepared answers, the backend takes Ctrl+Shift+V,
// and every release of the chord pastes the next answer into whatever field has the focus. Each paste is
// reported to the page as `queue-sent` or `queue-error`.
//
// The queue itself lives in Runtime behind one mutex. The generation, moved on by every set_queue, lets a
// paste that finishes after the queue was replaced or stopped leave the new queue alone; the busy flag keeps
// one paste at a time, and uses of the chord while one runs are dropped, not remembered.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/commands.h"
#include "kernel/runtime.h"
#include "native/runner.h"

namespace lumen::kernel {
class Backend;
}

namespace lumen::native {

inline constexpr const char* kPasteShortcut = "Ctrl+Shift+V";
inline constexpr std::string_view kPasteShortcutUnavailable = "Paste shortcut is unavailable: ";

// One paste of `text` into the focused field of another application. Blocking: it runs on a task's own
// thread. Answers the reply as JSON text, or the sentence for the user.
using PasteFunction = std::function<kernel::Reply(const std::string& text)>;

// The product's paste: the `queue-paste` request through `runner`. Its reply's clipboard backup goes into the
// runner's slot like every other paste's, so the page can offer to restore the clipboard afterwards.
kernel::Reply queue_paste(Runner& runner, const std::string& text);

// Replaces the queue. Must run on the event-loop thread, where shortcut registrations change. The old chord
// is released first (a failure there changes nothing); with `active` the chord is taken again for the new
// items, and a failure to take it leaves the items stored but the queue inactive. A paste already running is
// not interrupted: it still reports its event, under the session it started with.
std::expected<void, std::string> set_queue(kernel::Backend& backend, std::vector<kernel::QueueItem> items,
                                           bool active, std::string session, PasteFunction paste);

// Reads set_queue's `items`: a list of objects, each with the text members `id` and `text`.
std::expected<std::vector<kernel::QueueItem>, std::string> read_queue_items(const common::JsonValue& items);

// Registers `set_queue`, pasting through the process-wide runner.
void register_paste_queue_command(kernel::CommandTable& table);

}  // namespace lumen::native
