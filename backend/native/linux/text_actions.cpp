// Snapshot, paste, replace, queue paste and clipboard restore. Text goes into another application only when
// the field in front is the one the student chose, and the student's clipboard is put back afterwards.
#include "common/json.h"
#include "native/linux/atspi_field.h"
#include "native/linux/clipboard.h"
#include "native/linux/helper.h"
#include "native/linux/xtest_keys.h"

namespace lumen::native::helper {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kNotEditable = "Choose an accessible editable field. You can copy the answer instead.";
const std::string kFieldChanged = "The original field or selection changed. Copy the answer instead.";
const std::string kClipboardChanged =
    "The clipboard changed since that paste. Your newer clipboard has been preserved.";

// Long enough for the application to ask for the pasted text before the old clipboard comes back.
constexpr auto kPasteSettle = std::chrono::milliseconds(600);

Outcome fail(std::string message) {
  return std::unexpected(std::move(message));
}

std::string text_of(const common::JsonValue& object, std::string_view name) {
  return std::string(common::string_member(object, name));
}

int64_t integer_of(const common::JsonValue& object, std::string_view name) {
  const auto* v = common::find_member(object, name);
  if (v == nullptr) return 0;
  if (v->IsInt64()) return v->GetInt64();
  if (v->IsUint64()) return static_cast<int64_t>(v->GetUint64());
  return 0;
}

FieldSnapshot snapshot_from(const common::JsonValue& target) {
  FieldSnapshot field;
  field.hwnd = integer_of(target, "hwnd");
  field.pid = integer_of(target, "pid");
  field.runtime = text_of(target, "runtime");
  field.value = text_of(target, "value");
  field.selection = text_of(target, "selection");
  return field;
}

Outcome paste_safely(Display* display, const std::string& text, const FieldSnapshot* expected, bool replace) {
  if (text.empty()) return fail("No text to paste");
  if (!wait_for_modifiers_released(display)) return fail("Release the modifier keys and try again");
  auto fresh = take_snapshot(display);
  if (!fresh) return fail(fresh.error());
  if (fresh->blocked || !fresh->editable) return fail(kNotEditable);
  if (expected != nullptr &&
      (fresh->hwnd != expected->hwnd || fresh->pid != expected->pid || fresh->runtime != expected->runtime ||
       fresh->value != expected->value || fresh->selection != expected->selection)) {
    return fail(kFieldChanged);
  }
  if (replace && fresh->selection.empty()) return fail("Select the original writing first");

  // Everything the clipboard holds is read before it is touched, and handed to a keeper that outlives this
  // helper: if the runner's time limit or a crash ends the helper while the pasted text is on the clipboard,
  // the keeper puts the student's clipboard back by itself. An empty clipboard needs no keeper: the pasted
  // text goes with this helper's connection and leaves it empty again.
  auto copy = read_clipboard(display);
  if (!copy) return fail("The current clipboard could not be preserved. Use Copy instead.");
  SelectionOwner owner(display, text_content(text));
  std::optional<ClipboardKeeper> keeper;
  if (!copy->empty) {
    auto started = ClipboardKeeper::start(display, *copy, owner.window());
    if (!started) return fail("The current clipboard could not be preserved. Use Copy instead.");
    keeper.emplace(std::move(*started));
  }

  auto taken = owner.take();
  if (!taken) return fail(taken.error());
  uint32_t restore_sequence = *taken;

  std::optional<std::string> failure;
  if (static_cast<int64_t>(front_window(display)) != fresh->hwnd) {
    failure = "Destination changed";
  } else if (auto sent = send_paste_chord(display); !sent) {
    failure = sent.error();
  } else {
    owner.serve_until(Clock::now() + kPasteSettle);
  }

  // Put the student's clipboard back unless another program has written it since; failures here leave the
  // pasted text and a backup that `restore-clipboard` can still use.
  if (owner.owns() && owner.changes_by_others() == 0) {
    if (copy->empty) {
      XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
      XSync(display, False);
      restore_sequence = 0;
    } else if (auto served = keeper->restore(); served && *served) {
      restore_sequence = **served;
    }
  }
  if (failure) return fail(*failure);
  auto backup = backup_json(*copy, restore_sequence);
  return "{\"clipboard\":" + (backup ? *backup : std::string("null")) +
         ",\"confirmed\":false,\"status\":\"Paste sent\"}";
}

}  // namespace

Outcome snapshot(const common::JsonValue& request) {
  DisplayPtr display = open_display();
  if (!display) return fail("No X display is available");
  if (auto focused = focus_target(display.get(), integer_of(request, "hwnd")); !focused)
    return fail(focused.error());
  auto field = take_snapshot(display.get());
  if (!field) return fail(field.error());
  return snapshot_json(*field);
}

Outcome paste(const common::JsonValue& request, bool replace) {
  const auto* target = common::find_member(request, "target");
  if (target == nullptr || !target->IsObject() ||
      integer_of(request, "hwnd") != integer_of(*target, "hwnd")) {
    return fail("The destination changed");
  }
  DisplayPtr display = open_display();
  if (!display) return fail("No X display is available");
  const FieldSnapshot expected = snapshot_from(*target);
  if (auto focused = focus_target(display.get(), expected.hwnd); !focused) return fail(focused.error());
  return paste_safely(display.get(), text_of(request, "text"), &expected, replace);
}

Outcome queue_paste(const common::JsonValue& request) {
  DisplayPtr display = open_display();
  if (!display) return fail("No X display is available");
  return paste_safely(display.get(), text_of(request, "text"), nullptr, false);
}

Outcome restore_clipboard(const common::JsonValue& request) {
  const auto* backup = common::find_member(request, "backup");
  if (backup == nullptr || !backup->IsObject()) return fail(kClipboardChanged);
  DisplayPtr display = open_display();
  if (!display) return fail("No X display is available");
  const Atom clipboard = XInternAtom(display.get(), "CLIPBOARD", False);
  const Window owner = XGetSelectionOwner(display.get(), clipboard);
  const auto* sequence = common::find_member(*backup, "sequence");
  const auto current = clipboard_sequence(display.get());
  if (sequence == nullptr || !sequence->IsUint() || !current || *current != sequence->GetUint()) {
    return fail(kClipboardChanged);
  }
  auto copy = copy_from_backup(*backup);
  if (!copy) return fail(copy.error());
  if (copy->empty) {
    if (owner != None) {
      XSetSelectionOwner(display.get(), clipboard, None, CurrentTime);
      XSync(display.get(), False);
    }
  } else {
    auto served = serve_in_background(*copy, owner);
    if (!served) return fail(served.error());
    if (!*served) return fail(kClipboardChanged);
  }
  return std::string(R"({"status":"Previous clipboard restored"})");
}

}  // namespace lumen::native::helper
