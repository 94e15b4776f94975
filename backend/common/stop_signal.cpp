#include "common/stop_signal.h"

namespace lumen::common {

void StopSignal::set() {
  // Wakers run under the lock so that once `forget` returns, its waker is not running and never will: the
  // waiter may then free what the waker touches.
  std::lock_guard lock(mutex_);
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, wake] : wakers_) wake();
}

uint64_t StopSignal::on_set(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!set_.load(std::memory_order_acquire)) {
      const uint64_t id = next_id_++;
      wakers_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void StopSignal::forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  wakers_.erase(id);
}

}  // namespace lumen::common
