// Ending the program without losing the last edits. The page saves a moment after every change, so when the
// program is asked to end (window closed, tray Quit, a termination signal, the desktop session ending) its
// newest document may still be waiting for its timer or on its way to the disk. The host asks the page to
// finish its saves and ends the event loop once they are done, or after a bound so that a stuck page cannot
// keep the program alive.
#pragma once

#include <chrono>
#include <functional>

namespace lumen::features {

class QuitFlush {
 public:
  static constexpr std::chrono::milliseconds kBound{10000};

  struct Hooks {
    // Asks the page to write what it holds; calls `done` on the event-loop thread once it answered (whether
    // its saves succeeded or not). Absent or unable to reach the page: `done` at once.
    std::function<void(std::function<void()> done)> flush_page;
    // Calls `work` on the event-loop thread after `delay`.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> after;
    // Ends the event loop.
    std::function<void()> quit;
  };

  explicit QuitFlush(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Event-loop thread. The first request starts the flush; later ones change nothing. `quit` runs once.
  void request();

  bool requested() const { return requested_; }
  // The page answered or the bound passed, and `quit` ran.
  bool finished() const { return finished_; }

 private:
  void finish();

  Hooks hooks_;
  bool requested_ = false;
  bool finished_ = false;
};

}  // namespace lumen::features
