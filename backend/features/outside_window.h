// The outside-window watcher: remembers the last window of another program that had the focus, so capture and
// text actions know where the student was working before they came to the island.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/runtime.h"
#include "platform/foreground.h"

namespace lumen::features {

inline constexpr int kOutsideWindowPollMs = 180;

// One look: stores `seen` in the runtime when it belongs to a process other than `own_process`.
void note_outside_window(kernel::Runtime& runtime, const platform::ForegroundWindow& seen,
                         int64_t own_process);

// Starts the watcher on a detached thread that looks every 180 ms for the rest of the process's life.
void start_outside_window_watcher(kernel::Runtime& runtime, std::unique_ptr<platform::Foreground> foreground,
                                  int64_t own_process);

}  // namespace lumen::features
