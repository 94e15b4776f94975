// Running work on the GTK main thread from any thread. GTK and WebKit may only be touched there.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <utility>

namespace lumen::platform::linux_ {

// Runs `work` on the main loop: at once when called on the main thread while it owns the loop, otherwise
// queued behind earlier work (so work queued by one thread runs in the order it was queued).
inline void run_on_ui(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `work` on the main loop and waits for its answer. Portable code calls the window and display services
// from worker threads (a capture hides the window from its task); GTK must only be touched on the main
// thread.
template <typename F>
auto run_on_ui_and_wait(F work) -> decltype(work()) {
  if (g_main_context_is_owner(g_main_context_default())) return work();
  using R = decltype(work());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto answer = task->get_future();
  run_on_ui([task] { (*task)(); });
  return answer.get();
}

}  // namespace lumen::platform::linux_
