#include "kernel/runtime.h"

namespace lumen::kernel {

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

}  // namespace lumen::kernel
