// The backend's shared state: one per process, reachable from every command, event handler and worker. Each
// member is guarded on its own, and no code holds two of these locks at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumen::main {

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

class StopTable {
 public:
  // Registers `id` and answers its fresh signal. A second registration of a live id replaces the first.
  std::shared_ptr<StopSignal> insert(const std::string& id);
  // Removes `id` if it still maps to `signal` (a newer request with the same id keeps its entry).
  void remove(const std::string& id, const std::shared_ptr<StopSignal>& signal);
  // Sets the signal of `id`; an unknown id does nothing.
  void stop(const std::string& id);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StopSignal>> entries_;
};

struct QueueItem {
  std::string id;
  std::string text;
};

struct PasteQueue {
  std::vector<QueueItem> items;
  std::string session;
  uint64_t generation = 0;
  bool active = false;
  bool busy = false;
};

template <typename T>
class Guarded {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

struct Runtime {
  Guarded<std::vector<std::string>> dropped_files;
  StopTable stop_table;
  std::atomic<int64_t> last_outside_window{0};
  Guarded<PasteQueue> paste_queue;
  // Held by load_state and save_state for their whole run, across file I/O.
  std::mutex state_file_lock;
};

}  // namespace lumen::main
