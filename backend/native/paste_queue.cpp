#include "native/paste_queue.h"

#include <exception>
#include <optional>
#include <utility>

#include "kernel/backend.h"

namespace lumen::native {
namespace {

using kernel::PasteQueue;
using kernel::QueueItem;

// What a release of the chord hands to its paste task, copied out of the queue under its lock.
struct PasteJob {
  QueueItem item;
  uint64_t generation = 0;
  std::string session;
};

void on_event_loop(platform::Platform& p, std::function<void()> work) {
  if (p.run_on_event_loop) {
    p.run_on_event_loop(std::move(work));
  } else {
    work();
  }
}

// Lets go of the chord after the queue deactivated itself. Registrations only change on the event loop, where
// set_queue also runs, so the check and the removal cannot interleave with one: a set_queue that has taken
// the chord for a new queue since then made the queue active, and keeps its chord.
void release_chord_when_inactive(kernel::Backend& backend) {
  on_event_loop(backend.platform(), [&backend] {
    const bool inactive = backend.runtime().paste_queue.with([](PasteQueue& q) { return !q.active; });
    auto& shortcuts = backend.platform().shortcuts;
    // Nothing is left to serve with the chord, so a failure to release it is not worth a message.
    if (inactive && shortcuts) (void)shortcuts->remove(kPasteShortcut);
  });
}

bool can_restore_of(const std::string& reply) {
  common::JsonDocument doc;
  if (!common::parse(reply, doc)) return false;
  const auto* value = common::find_member(doc, "canRestore");
  return value != nullptr && value->IsBool() && value->GetBool();
}

void run_paste(kernel::Backend& backend, const PasteFunction& paste, const PasteJob& job) {
  kernel::Reply outcome = [&]() -> kernel::Reply {
    try {
      return paste(job.item.text);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }();

  const bool deactivated = backend.runtime().paste_queue.with([&](PasteQueue& q) {
    q.busy = false;
    // A set_queue came in while this paste ran: the queue now belongs to the new list.
    if (q.generation != job.generation) return false;
    if (outcome) {
      std::erase_if(q.items, [&](const QueueItem& item) { return item.id == job.item.id; });
      if (!q.items.empty()) return false;
    }
    // A failed paste keeps its item at the head for when the student starts the queue again.
    q.active = false;
    return true;
  });
  if (deactivated) release_chord_when_inactive(backend);

  auto& events = backend.platform().events;
  if (!events) return;
  if (outcome) {
    events->emit("queue-sent", "{\"canRestore\":" + std::string(can_restore_of(*outcome) ? "true" : "false") +
                                   ",\"itemId\":" + common::quote(job.item.id) +
                                   ",\"session\":" + common::quote(job.session) + "}");
  } else {
    events->emit("queue-error", "{\"error\":" + common::quote(outcome.error()) +
                                    ",\"session\":" + common::quote(job.session) + "}");
  }
}

// Runs on the event loop for every press and release of the chord; it only takes the next item and hands it
// to a task, so the loop is never held by a paste.
void on_chord(kernel::Backend& backend, const PasteFunction& paste, platform::KeyState state) {
  // The paste waits for the chord's keys anyway; acting on the release keeps a held chord to one paste.
  if (state != platform::KeyState::Released) return;
  std::optional<PasteJob> job =
      backend.runtime().paste_queue.with([](PasteQueue& q) -> std::optional<PasteJob> {
        if (!q.active || q.busy || q.items.empty()) return std::nullopt;
        q.busy = true;
        return PasteJob{q.items.front(), q.generation, q.session};
      });
  if (!job) return;
  backend.spawn_task([&backend, paste, job = std::move(*job)] { run_paste(backend, paste, job); });
}

}  // namespace

kernel::Reply queue_paste(Runner& runner, const std::string& text) {
  common::JsonDocument request(rapidjson::kObjectType);
  auto& a = request.GetAllocator();
  request.AddMember("action", "queue-paste", a);
  request.AddMember("text", common::JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), a),
                    a);
  return runner.run_script(request);
}

std::expected<void, std::string> set_queue(kernel::Backend& backend, std::vector<QueueItem> items,
                                           bool active, std::string session, PasteFunction paste) {
  auto& shortcuts = backend.platform().shortcuts;
  if (shortcuts && shortcuts->is_registered(kPasteShortcut)) {
    if (auto removed = shortcuts->remove(kPasteShortcut); !removed) return removed;
  }
  backend.runtime().paste_queue.with([&](PasteQueue& q) {
    ++q.generation;
    q.items = std::move(items);
    q.session = std::move(session);
    q.active = false;
    // Busy stays as it is: a paste of the old queue still runs, and the new queue waits for it to settle.
  });
  if (!active) return {};
  if (!shortcuts)
    return std::unexpected(std::string(kPasteShortcutUnavailable) + "there is no shortcut facility");
  auto added = shortcuts->add(kPasteShortcut, [&backend, paste = std::move(paste)](platform::KeyState state) {
    on_chord(backend, paste, state);
  });
  if (!added) return std::unexpected(std::string(kPasteShortcutUnavailable) + added.error());
  backend.runtime().paste_queue.with([](PasteQueue& q) { q.active = true; });
  return {};
}

std::expected<std::vector<QueueItem>, std::string> read_queue_items(const common::JsonValue& items) {
  const std::string refused =
      "The argument items of the command set_queue must be a list of objects with the text members id and "
      "text.";
  if (!items.IsArray()) return std::unexpected(refused);
  std::vector<QueueItem> out;
  out.reserve(items.Size());
  for (const auto& item : items.GetArray()) {
    const auto* id = common::find_member(item, "id");
    const auto* text = common::find_member(item, "text");
    if (id == nullptr || text == nullptr || !id->IsString() || !text->IsString())
      return std::unexpected(refused);
    out.push_back({std::string(common::view_of(*id)), std::string(common::view_of(*text))});
  }
  return out;
}

void register_paste_queue_command(kernel::CommandTable& table) {
  table.add({"set_queue",
             {{"items", kernel::ArgKind::List},
              {"active", kernel::ArgKind::Boolean},
              {"session", kernel::ArgKind::Text}},
             kernel::RunsOn::EventLoop,
             [](kernel::Backend& b, common::JsonValue& args) -> kernel::Reply {
               auto items = read_queue_items(*common::find_member(args, "items"));
               if (!items) return std::unexpected(items.error());
               auto set =
                   set_queue(b, std::move(*items), common::find_member(args, "active")->GetBool(),
                             std::string(common::view_of(*common::find_member(args, "session"))),
                             [](const std::string& text) { return queue_paste(script_runner(), text); });
               if (!set) return std::unexpected(set.error());
               return std::string("null");
             }});
}

}  // namespace lumen::native
