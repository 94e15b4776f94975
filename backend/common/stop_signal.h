// A flag one thread sets to end another's wait: a stopped reply's network transfer, for one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace lumen::common {

// A broadcast flag that starts false. A waiting task can block on it, poll it, or register a callback that
// wakes its own wait (for example a network poll) the moment the flag is set.
class StopSignal {
 public:
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Runs `wake` on the setting thread when the signal is set (at once if it already is). Returns an id for
  // `forget`; after `forget` returns, the waker is neither running nor will run. `wake` must be short, must
  // not take Runtime locks and must not call back into this signal.
  uint64_t on_set(std::function<void()> wake);
  void forget(uint64_t id);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::map<uint64_t, std::function<void()>> wakers_;
  uint64_t next_id_ = 1;
};

}  // namespace lumen::common
