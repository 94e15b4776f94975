#include "hosts/linux/quit.h"

#include <glib-unix.h>

#include <csignal>

namespace lumen::hosts::linux_ {
namespace {

gboolean on_signal(gpointer flush) {
  static_cast<features::QuitFlush*>(flush)->request();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::unique_ptr<features::QuitFlush> install_quit_flush(GtkApplication* app, GtkWindow* window,
                                                        Bridge& bridge) {
  features::QuitFlush::Hooks hooks;
  hooks.flush_page = [&bridge](std::function<void()> done) { bridge.flush_page(std::move(done)); };
  hooks.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  hooks.quit = [app] { g_application_quit(G_APPLICATION(app)); };
  auto flush = std::make_unique<features::QuitFlush>(std::move(hooks));
  features::QuitFlush* raw = flush.get();

  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_signal, raw);
  // The window stays until the saves are done; closing it ends the program, as before.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flush) -> gboolean {
                     static_cast<features::QuitFlush*>(flush)->request();
                     return TRUE;
                   }),
                   raw);
  // The session manager asks before it logs out (the application registers with it at start-up); it sends
  // SIGTERM to what is left afterwards.
  g_signal_connect(app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer flush) {
                     static_cast<features::QuitFlush*>(flush)->request();
                   }),
                   raw);
  return flush;
}

}  // namespace lumen::hosts::linux_
