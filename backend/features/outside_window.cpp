#include "features/outside_window.h"

#include <chrono>
#include <thread>

namespace lumen::features {

void note_outside_window(kernel::Runtime& runtime, const platform::ForegroundWindow& seen,
                         int64_t own_process) {
  if (seen.handle == 0 || seen.process_id == 0 || seen.process_id == own_process || !seen.workplace) return;
  runtime.last_outside_window.store(seen.handle, std::memory_order_relaxed);
}

void start_outside_window_watcher(kernel::Runtime& runtime, std::unique_ptr<platform::Foreground> foreground,
                                  int64_t own_process) {
  std::thread([&runtime, foreground = std::move(foreground), own_process] {
    for (;;) {
      note_outside_window(runtime, foreground->current(), own_process);
      std::this_thread::sleep_for(std::chrono::milliseconds(kOutsideWindowPollMs));
    }
  }).detach();
}

}  // namespace lumen::features
