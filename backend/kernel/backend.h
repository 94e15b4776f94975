// The portable backend: Runtime, the platform services it was given, the command table and the workers that
// run its tasks. What the table holds is registered from above (hosts/common/commands.h).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "kernel/commands.h"
#include "kernel/runtime.h"
#include "platform/platform.h"

namespace lumen::kernel {

class Backend {
 public:
  explicit Backend(platform::Platform& platform);
  ~Backend();  // waits for running tasks
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Runtime& runtime() { return runtime_; }
  platform::Platform& platform() { return platform_; }
  CommandTable& commands() { return commands_; }
  const CommandTable& commands() const { return commands_; }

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
  CommandTable commands_;
  // Last: its threads end before anything they might touch.
  TaskPool tasks_{kTaskWorkers, kWaitingTasks};
};

}  // namespace lumen::kernel
