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
#include <optional>
#include <string>
#include <vector>

#include "common/stop_signal.h"

namespace lumen::kernel {

using common::StopSignal;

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

// The island's last requested size (logical pixels) and display, so that a change of the displays or of their
// scale can place it again without the page asking.
struct IslandRequest {
  bool made = false;
  double width = 0;
  double height = 0;
  std::optional<uint64_t> display;
};

struct Runtime {
  Guarded<std::vector<std::string>> dropped_files;
  StopTable stop_table;
  std::atomic<int64_t> last_outside_window{0};
  Guarded<PasteQueue> paste_queue;
  Guarded<IslandRequest> island_request;
  // One sentence the host keeps for the page until the page next loads the history: why the page was just
  // loaded again, which the page could not be told before.
  Guarded<std::string> notice;
};

}  // namespace lumen::kernel
