#include "hosts/common/bridge_core.h"

#include <algorithm>
#include <utility>

#include "common/json.h"

namespace lumen::hosts {

std::unique_ptr<PartedAnswer> cut_answer(std::string& text, TakesParts takes, std::size_t part_bytes) {
  if (takes == TakesParts::None) return nullptr;
  auto out = std::make_unique<PartedAnswer>();
  out->text = std::move(text);
  const std::string_view whole = out->text;
  if (auto split = split_array_member(whole, "conversations"); split && !split->elements.empty()) {
    out->frame = std::move(split->frame);
    AnswerPart frame;
    frame.kind = AnswerPart::Kind::Frame;
    frame.text = out->frame;
    frame.key = "conversations";
    out->parts.push_back(std::move(frame));
    for (size_t next = 0; next < split->elements.size();) {
      AnswerPart group;
      group.kind = AnswerPart::Kind::Elements;
      size_t bytes = 0;
      do {
        bytes += split->elements[next].size() + 1;
        group.elements.push_back(split->elements[next]);
        ++next;
      } while (next < split->elements.size() && bytes + split->elements[next].size() < part_bytes);
      out->parts.push_back(std::move(group));
    }
    return out;
  }
  if (takes != TakesParts::Any) {
    text = std::move(out->text);
    return nullptr;
  }
  for (size_t at = 0; at < whole.size();) {
    // Never inside a character: each run must be UTF-8 on its own. A run shorter than its first character
    // takes that character whole.
    auto inside = [&](size_t i) {
      return i < whole.size() && (static_cast<unsigned char>(whole[i]) & 0xC0) == 0x80;
    };
    size_t end = std::min(whole.size(), at + part_bytes);
    size_t back = end;
    while (back > at && inside(back)) --back;
    if (back > at) {
      end = back;
    } else {
      while (inside(end)) ++end;
    }
    AnswerPart run;
    run.kind = AnswerPart::Kind::Text;
    run.text = whole.substr(at, end - at);
    out->parts.push_back(run);
    at = end;
  }
  return out;
}

std::string answer_message(std::string_view id_json, const kernel::Reply& reply) {
  std::string out = R"({"id":)";
  out += id_json;
  if (reply) {
    out.reserve(out.size() + reply->size() + 8);
    out += R"(,"ok":)";
    out += *reply;
  } else {
    out += R"(,"error":)";
    out += common::quote(reply.error());
  }
  out += '}';
  return out;
}

std::string part_message(std::string_view id_json, const AnswerPart& part) {
  std::string out = R"({"id":)";
  out += id_json;
  switch (part.kind) {
    case AnswerPart::Kind::Frame:
      out += R"(,"frame":)";
      out += part.text;
      out += R"(,"key":)";
      out += common::quote(part.key);
      break;
    case AnswerPart::Kind::Elements: {
      out += R"(,"elements":[)";
      bool first = true;
      for (std::string_view element : part.elements) {
        if (!first) out += ',';
        first = false;
        out += element;
      }
      out += ']';
      break;
    }
    case AnswerPart::Kind::Text:
      out += R"(,"text":)";
      out += common::quote(part.text);
      break;
  }
  out += '}';
  return out;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  std::string out = R"({"event":)" + common::quote(name) + R"(,"payload":)";
  out += payload_json;
  out += '}';
  return out;
}

std::string drag_message(std::string_view type) {
  return R"({"drag":)" + common::quote(type) + "}";
}

std::string parts_complete_json(std::string_view id_json) {
  std::string out = R"({"lumenPieces":)";
  out += id_json;
  out += '}';
  return out;
}

std::string peek_id(std::string_view text) {
  auto digits = [](std::string_view rest) {
    const size_t end = rest.find_first_not_of("0123456789");
    const std::string_view number = rest.substr(0, end);
    return number.empty() || number.size() > 19 ? std::string("null") : std::string(number);
  };
  constexpr std::string_view kCallStart = R"({"id":)";
  if (text.starts_with(kCallStart)) return digits(text.substr(kCallStart.size()));
  if (ReusedParts::is_reusing(text)) {
    text.remove_prefix(1);
    common::JsonDocument header;
    if (common::parse(text.substr(0, text.find(ReusedParts::kMark)), header) && header.IsObject()) {
      if (const auto* id = common::find_member(header, "id"); id != nullptr && id->IsUint64()) {
        return std::to_string(id->GetUint64());
      }
    }
  }
  return "null";
}

namespace {

// Set while a thread runs the bridge's work on a worker of the task pool. A worker-safe call met there runs
// on that same thread rather than being handed to another worker: the thread that read and parsed a save also
// writes it, with no wait for a second thread in between.
thread_local bool t_on_worker = false;

class OnWorker {
 public:
  OnWorker() : was_(t_on_worker) { t_on_worker = true; }
  ~OnWorker() { t_on_worker = was_; }
  OnWorker(const OnWorker&) = delete;
  OnWorker& operator=(const OnWorker&) = delete;

 private:
  bool was_;
};

}  // namespace

// ---- the lane: calls in arrival order ---------------------------------------------------------------------

struct BridgeCore::Slot {
  // Set once the call is prepared; given the function to call once the call no longer holds the lane.
  std::function<void(const std::function<void()>& finished)> run;
};

BridgeCore::BridgeCore(kernel::Backend& backend, std::string origin, Glue glue)
    : backend_(backend), origin_(std::move(origin)), glue_(std::move(glue)) {}

bool BridgeCore::from_app(std::string_view source) const {
  return source.starts_with(origin_) && (source.size() == origin_.size() || source[origin_.size()] == '/');
}

std::shared_ptr<BridgeCore::Slot> BridgeCore::take_slot() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(lane_mutex_);
  lane_.push_back(slot);
  return slot;
}

void BridgeCore::fill_slot(const std::shared_ptr<Slot>& slot,
                           std::function<void(const std::function<void()>&)> run) {
  {
    std::lock_guard lock(lane_mutex_);
    slot->run = std::move(run);
  }
  pump();
}

// Starts the calls at the head of the lane that are ready, one at a time. A call that finishes at once (on
// this thread) lets the loop go on; one that finishes later, elsewhere, pumps again from there. Whoever finds
// another thread pumping leaves the work to it: that thread checks the lane again, under the lock, before it
// stops.
void BridgeCore::pump() {
  std::unique_lock lock(lane_mutex_);
  if (lane_pumping_) return;
  lane_pumping_ = true;
  while (!lane_running_ && !lane_.empty() && lane_.front()->run) {
    auto slot = std::move(lane_.front());
    lane_.pop_front();
    lane_running_ = true;
    lock.unlock();
    slot->run([this] {
      {
        std::lock_guard finished_lock(lane_mutex_);
        lane_running_ = false;
      }
      pump();
    });
    lock.lock();
  }
  lane_pumping_ = false;
}

void BridgeCore::on_event_loop(std::function<void()> work) {
  if (glue_.run_on_event_loop) {
    glue_.run_on_event_loop(std::move(work));
  } else {
    work();
  }
}

// ---- messages
// ------------------------------------------------------------------------------------------------

void BridgeCore::receive(Incoming message, ReplyTo reply_to) {
  if (message.source && !from_app(*message.source)) {
    // Whatever it is, it gets no further; a call among such messages still settles.
    send(reply_to, Answer{peek_id(message.text), std::unexpected(std::string(kForeignCaller)), nullptr});
    return;
  }
  if (host_message(message)) return;
  auto slot = take_slot();
  if (message.text.size() > kLargeCall && !message.on_worker) {
    backend_.spawn_task(
        [this, slot, text = std::move(message.text), reply_to = std::move(reply_to)]() mutable {
          const OnWorker mark;
          prepare(slot, std::move(text), reply_to);
        });
    return;
  }
  std::optional<OnWorker> mark;
  if (message.on_worker) mark.emplace();
  prepare(slot, std::move(message.text), reply_to);
}

// Focus and the quit hand-shake are answered at once; a drop keeps its place among the calls, so a
// take_dropped sent after it finds its files.
bool BridgeCore::host_message(Incoming& message) {
  constexpr std::string_view kHostStart = R"({"host":)";
  if (!message.text.starts_with(kHostStart)) return false;
  common::JsonDocument doc;
  if (!common::parse(message.text, doc) || !doc.IsObject()) return false;
  const auto* host = common::find_member(doc, "host");
  if (host == nullptr || !host->IsString()) return false;
  const std::string_view name = common::view_of(*host);
  if (name == "focus" || name == "saved") {
    if (doc.MemberCount() != 1) return false;
    const auto& hook = name == "focus" ? glue_.focus : glue_.saved;
    if (hook) on_event_loop(hook);
    return true;
  }
  if (name != "drop") return false;
  std::vector<std::string> paths;
  if (const auto* listed = common::find_member(doc, "paths")) {
    if (!listed->IsArray()) return false;
    for (const auto& path : listed->GetArray()) {
      if (!path.IsString()) return false;
      paths.emplace_back(common::view_of(path));
    }
  } else if (doc.MemberCount() != 1) {
    return false;
  } else if (message.attached_files) {
    paths = message.attached_files();
  }
  fill_slot(take_slot(), [this, paths = std::move(paths)](const std::function<void()>& finished) mutable {
    on_event_loop([this, paths = std::move(paths), finished]() mutable {
      drag("drop", std::move(paths));
      finished();
    });
  });
  return true;
}

void BridgeCore::drag(std::string_view type, std::vector<std::string> paths) {
  if (type == "drop") {
    backend_.runtime().dropped_files.with([&](std::vector<std::string>& files) { files = std::move(paths); });
  }
  if (glue_.drag) glue_.drag(type);
}

// A call that reuses the parts of the one before it is rebuilt first; its own parts are kept once it
// succeeded.
void BridgeCore::prepare(const std::shared_ptr<Slot>& slot, std::string text, const ReplyTo& reply_to) {
  std::optional<ReusedParts::Kept> kept;
  if (ReusedParts::is_reusing(text)) {
    auto rebuilt = reused_.rebuild(text);
    if (!rebuilt) {
      Answer failed{peek_id(text), std::unexpected(rebuilt.error()), nullptr};
      fill_slot(slot,
                [this, reply_to, failed = std::move(failed)](const std::function<void()>& finished) mutable {
                  send(reply_to, std::move(failed), finished);
                });
      return;
    }
    text = std::move(rebuilt->call_text);
    kept = std::move(rebuilt->kept);
  }
  auto call = kernel::parse_call(std::move(text));
  if (!call) {
    // Answered with the id it had, or with null when it had none: a script reading the answers still sees
    // one line per line it wrote, and a page has nothing waiting for it.
    Answer failed{call.error().first, std::unexpected(call.error().second), nullptr};
    fill_slot(slot,
              [this, reply_to, failed = std::move(failed)](const std::function<void()>& finished) mutable {
                send(reply_to, std::move(failed), finished);
              });
    return;
  }
  route(slot, std::move(*call), std::move(kept), reply_to);
}

void BridgeCore::route(const std::shared_ptr<Slot>& slot, std::unique_ptr<kernel::Call> call,
                       std::optional<ReusedParts::Kept> kept, const ReplyTo& reply_to) {
  auto shared_call = std::make_shared<std::unique_ptr<kernel::Call>>(std::move(call));
  auto shared_kept = std::make_shared<std::optional<ReusedParts::Kept>>(std::move(kept));
  const kernel::Command* command = backend_.commands().find((*shared_call)->name);
  if (command != nullptr && command->worker_safe == kernel::WorkerSafe::Yes) {
    fill_slot(slot, [this, shared_call, shared_kept, reply_to](const std::function<void()>& finished) {
      auto run = [this, shared_call, shared_kept, reply_to, finished] {
        // The lane goes on only once the answer is with the page: a later call run at once on the event loop
        // must not answer before it.
        auto answer = answer_with(shared_kept, reply_to, finished);
        const bool rebuilt = shared_kept->has_value();
        backend_.dispatch_on_worker(*shared_call, [&](const kernel::Call& done, kernel::Reply reply) {
          answer(done, std::move(reply));
        });
        // The text was rebuilt into a buffer that the next rebuild writes into again; nothing reads the call
        // after its answer.
        if (rebuilt && *shared_call) reused_.recycle(std::move((*shared_call)->buffer));
      };
      if (t_on_worker) return run();
      backend_.spawn_task([run] {
        const OnWorker mark;
        run();
      });
    });
    return;
  }
  const bool task = command != nullptr && command->runs == kernel::RunsOn::Task;
  fill_slot(slot, [this, shared_call, shared_kept, reply_to, task](const std::function<void()>& finished) {
    // A task holds the lane only until it started; an event-loop command until it answered.
    on_event_loop([this, shared_call, shared_kept, reply_to, task, finished] {
      backend_.dispatch(std::move(*shared_call), answer_with(shared_kept, reply_to));
      if (!task) finished();
    });
    if (task) finished();
  });
}

kernel::Backend::Done BridgeCore::answer_with(std::shared_ptr<std::optional<ReusedParts::Kept>> kept,
                                              ReplyTo reply_to, std::function<void()> then) {
  return [this, kept = std::move(kept), reply_to = std::move(reply_to), then = std::move(then)](
             const kernel::Call& call, kernel::Reply reply) {
    if (*kept) reused_.answered(std::move(**kept), reply.has_value());
    Answer answer{call.id_json, std::move(reply), nullptr};
    // Cut where the answer was made (a worker, for the large ones), not on the event loop.
    if (answer.reply && answer.reply->size() > kLargeAnswer) {
      if (auto parts = cut_answer(*answer.reply, reply_to.takes_parts)) {
        answer.reply = parts_complete_json(answer.id_json);
        answer.parts = std::move(parts);
      }
    }
    send(reply_to, std::move(answer), then);
  };
}

void BridgeCore::send(const ReplyTo& reply_to, Answer answer, std::function<void()> then) {
  on_event_loop([send = reply_to.send, answer = std::move(answer), then = std::move(then)]() mutable {
    send(std::move(answer));
    if (then) then();
  });
}

}  // namespace lumen::hosts
