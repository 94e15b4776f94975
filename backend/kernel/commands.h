// The command surface between the page and the backend: one table of named commands, their arguments, and
// where they run. Every host (desktop or headless) feeds calls through here, so argument checking and the
// "not found" answer are the same everywhere.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"

namespace lumen::kernel {

class Backend;

// A command's answer: the result as JSON text, or one sentence for the user.
using Reply = std::expected<std::string, std::string>;

enum class ArgKind { Text, Number, Boolean, List, Object, Any, DisplayIndex };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
  bool or_null = false;  // may also be null or absent
};

enum class RunsOn { EventLoop, Task };

// Yes for an "event loop" command whose handler takes only its own locks, so a host may run it on the worker
// that received a large call instead of stalling the UI thread with it (load_state, save_state).
enum class WorkerSafe { No, Yes };

using Handler = std::function<Reply(Backend&, common::JsonValue& args)>;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  RunsOn runs;
  Handler handler;
  WorkerSafe worker_safe = WorkerSafe::No;
};

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

 private:
  std::vector<Command> commands_;
};

// The answer to a task command that arrives while the task pool's queue is full.
inline constexpr std::string_view kTooManyTasks =
    "Lumen is busy with too many requests at once. Wait a moment and try again.";

// Worker threads for task commands and other work kept off the event loop. Threads start as work needs them,
// up to `workers`, and stay until the pool ends; work beyond them waits its turn in arrival order. Tasks wait
// on the network or a child process for long stretches, so the pool is generous, but bounded: a flood of
// calls must not become a flood of threads.
class TaskPool {
 public:
  TaskPool(size_t workers, size_t max_waiting);
  ~TaskPool();  // runs what is still queued, then ends the threads
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `work` whatever is waiting already (the program's own work, which must not be lost).
  void post(std::function<void()> work);
  // Queues `work` unless `max_waiting` items already wait for a thread; false (and `work` dropped) then.
  bool try_post(std::function<void()> work);
  // Returns once nothing runs and nothing waits.
  void wait_idle();
  size_t threads();

 private:
  void enqueue_locked();  // with `mutex_` held: a thread for the new work if it needs one, and a wake-up
  void run_worker();

  const size_t max_workers_;
  const size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
  bool stopping_ = false;
};

// Checks `args` (the call's argument object; anything else counts as no arguments) against the command's
// declaration. The failure names the argument and the command.
std::expected<void, std::string> check_arguments(const Command& command, const common::JsonValue& args);

std::string unknown_command_message(std::string_view name);

// One call as it arrived from a host: `{"id":…,"cmd":"name","args":{…}}`, parsed in place in its own buffer
// so a 40 MB argument is never copied on its way to the handler. The object never moves once made.
struct Call {
  std::string buffer;
  common::JsonDocument doc;
  std::string name;
  std::string id_json;  // the caller's id as JSON text, echoed in the answer
  common::JsonValue* args = nullptr;
  common::JsonValue no_args{rapidjson::kObjectType};
};

// Parses `text` (taken over). A message that is not such an object answers a sentence; `id_json` of the
// failure is filled in when it could be read.
std::expected<std::unique_ptr<Call>, std::pair<std::string, std::string>> parse_call(std::string text);

}  // namespace lumen::kernel
