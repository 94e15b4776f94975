#include "main/runtime.h"

namespace lumen::main {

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

std::shared_ptr<StopSignal> StopTable::insert(const std::string& id) {
  auto signal = std::make_shared<StopSignal>();
  std::lock_guard lock(mutex_);
  entries_[id] = signal;
  return signal;
}

void StopTable::remove(const std::string& id, const std::shared_ptr<StopSignal>& signal) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second == signal) entries_.erase(it);
}

void StopTable::stop(const std::string& id) {
  std::shared_ptr<StopSignal> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    signal = it->second;
  }
  // Set outside the table lock: the signal's wakers may touch other state.
  signal->set();
}

size_t StopTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace lumen::main
