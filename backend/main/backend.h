// The portable backend: Runtime, the platform services it was given, the state store and the command table.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "main/commands.h"
#include "main/runtime.h"
#include "main/state_file.h"
#include "platform/platform.h"
#include "providers/limits.h"

namespace lumen::main {

class Backend {
 public:
  explicit Backend(platform::Platform& platform);
  ~Backend();  // waits for running tasks
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Runtime& runtime() { return runtime_; }
  platform::Platform& platform() { return platform_; }
  StateStore& state() { return state_; }
  const CommandTable& commands() const { return commands_; }
  // Timeouts and sizes of provider requests; tests shorten them before making calls.
  providers::Limits& provider_limits() { return provider_limits_; }

  // Runs one call. Must be called on the event-loop thread: "event loop" commands run right here, in arrival
  // order; "task" commands run on a worker thread. `done` is called exactly once, with the call and its
  // reply, on whichever thread finished it.
  using Done = std::function<void(const Call&, Reply)>;
  void dispatch(std::unique_ptr<Call> call, Done done);

  // For a call that arrived on a worker thread (a large body read off the UI thread): a command marked
  // `worker_safe` is checked and run right here, `done` is called, and the answer is true. Any other call is
  // left untouched and the answer is false: the host must hand it to `dispatch` on the event-loop thread.
  bool dispatch_on_worker(std::unique_ptr<Call>& call, const Done& done);

  // Runs `work` on a worker of the task pool (waiting its turn when every worker is busy).
  void spawn_task(std::function<void()> work);
  void wait_for_tasks();
  TaskPool& task_pool() { return tasks_; }

  // Task commands share this many workers; a call that finds this many more already waiting is refused.
  static constexpr size_t kTaskWorkers = 32;
  static constexpr size_t kWaitingTasks = 256;

 private:
  platform::Platform& platform_;
  Runtime runtime_;
  StateStore state_;
  CommandTable commands_;
  providers::Limits provider_limits_;
  // Last: its threads end before anything they might touch.
  TaskPool tasks_{kTaskWorkers, kWaitingTasks};
};

}  // namespace lumen::main
