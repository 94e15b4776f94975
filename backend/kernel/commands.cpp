#include "kernel/commands.h"

#include <algorithm>

namespace lumen::kernel {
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
      return common::is_text(v);
    case ArgKind::Number:
      return v.IsNumber() || common::is_big_integer(v);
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

TaskPool::TaskPool(size_t workers, size_t max_waiting) : max_workers_(workers), max_waiting_(max_waiting) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void TaskPool::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  enqueue_locked();
}

bool TaskPool::try_post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  // Work that a free thread takes at once never waits; only what would queue behind busy threads counts.
  // Every worker not running something (started or yet to be) takes one queued item.
  if (queue_.size() >= (max_workers_ - running_) + max_waiting_) return false;
  queue_.push_back(std::move(work));
  enqueue_locked();
  return true;
}

void TaskPool::enqueue_locked() {
  if (queue_.size() > threads_.size() - running_ && threads_.size() < max_workers_) {
    try {
      threads_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for one of the threads there are. With none at all it would
      // wait forever, so it runs right here instead.
      if (threads_.empty()) {
        auto work = std::move(queue_.back());
        queue_.pop_back();
        ++running_;
        mutex_.unlock();
        work();
        mutex_.lock();
        --running_;
        if (running_ == 0 && queue_.empty()) idle_.notify_all();
        return;
      }
    }
  }
  work_ready_.notify_one();
}

void TaskPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    work();
    work = nullptr;  // whatever the work held goes before the pool may count itself idle
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

size_t TaskPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void CommandTable::add(Command command) {
  commands_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it =
      std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  return it == commands_.end() ? nullptr : &*it;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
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
  // A call may carry the history to save, whose integers are written back as they came.
  if (auto parsed = common::parse_in_situ(call->buffer, call->doc, common::BigIntegers::Keep); !parsed) {
    return std::unexpected(std::pair{std::string("null"), "The call could not be read: " + parsed.error()});
  }
  if (!call->doc.IsObject()) {
    return std::unexpected(std::pair{std::string("null"), std::string("The call must be a JSON object.")});
  }
  if (const auto* id = common::find_member(call->doc, "id")) call->id_json = common::to_sorted_json(*id);
  if (call->id_json.empty()) call->id_json = "null";
  const auto* cmd = common::find_member(call->doc, "cmd");
  if (cmd == nullptr || !common::is_text(*cmd)) {
    return std::unexpected(std::pair{call->id_json, std::string("The call does not name a command.")});
  }
  call->name = std::string(common::view_of(*cmd));
  auto* args = common::find_member(call->doc, "args");
  call->args = (args != nullptr && args->IsObject()) ? args : &call->no_args;
  return call;
}

}  // namespace lumen::kernel
