#include "kernel/backend.h"

namespace lumen::kernel {

Backend::Backend(platform::Platform& platform) : platform_(platform) {}

Backend::~Backend() {
  wait_for_tasks();
}

void Backend::dispatch(std::unique_ptr<Call> call, Done done) {
  const Command* command = commands_.find(call->name);
  if (command == nullptr) {
    done(*call, std::unexpected(unknown_command_message(call->name)));
    return;
  }
  if (auto checked = check_arguments(*command, *call->args); !checked) {
    done(*call, std::unexpected(checked.error()));
    return;
  }
  if (command->runs == RunsOn::EventLoop) {
    Reply reply = command->handler(*this, *call->args);
    done(*call, std::move(reply));
    return;
  }
  auto shared_call = std::shared_ptr<Call>(std::move(call));
  auto shared_done = std::make_shared<Done>(std::move(done));
  const bool queued = tasks_.try_post([this, command, shared_call, shared_done] {
    Reply reply = command->handler(*this, *shared_call->args);
    (*shared_done)(*shared_call, std::move(reply));
  });
  if (!queued) (*shared_done)(*shared_call, std::unexpected(std::string(kTooManyTasks)));
}

bool Backend::dispatch_on_worker(std::unique_ptr<Call>& call, const Done& done) {
  const Command* command = commands_.find(call->name);
  if (command == nullptr || command->worker_safe != WorkerSafe::Yes) return false;
  if (auto checked = check_arguments(*command, *call->args); !checked) {
    done(*call, std::unexpected(checked.error()));
    return true;
  }
  Reply reply = command->handler(*this, *call->args);
  done(*call, std::move(reply));
  return true;
}

void Backend::spawn_task(std::function<void()> work) {
  tasks_.post(std::move(work));
}

void Backend::wait_for_tasks() {
  tasks_.wait_idle();
}

}  // namespace lumen::kernel
