// The command surface assembled: every area's commands registered on one backend. Every host, the fuzzers and
// the tests build their table here, so they all answer the same commands.
#pragma once

#include <mutex>

#include "features/state_file.h"
#include "kernel/backend.h"
#include "platform/platform.h"
#include "providers/limits.h"

namespace lumen::hosts {

// What the commands keep from one call to the next beside the kernel's Runtime. It must outlive the backend's
// tasks (declare it before the backend).
struct CommandState {
  explicit CommandState(platform::Platform& platform);

  // Held by load_state and save_state for their whole run, across file I/O.
  std::mutex state_file_lock;
  features::StateStore state;
  // Timeouts and sizes of provider requests; tests shorten them before making calls.
  providers::Limits provider_limits;
};

// Registers every command on `backend`, each handler keeping what it needs of `state`.
void register_all_commands(kernel::Backend& backend, CommandState& state);

}  // namespace lumen::hosts
