#include "platform/linux/file_dialog.h"

#include <future>

#include <gdk/gdkx.h>

#include "platform/linux/ui_thread.h"

namespace lumen::platform::linux_ {
namespace {

// Extensions match in any letter case: "*.[pP][nN][gG]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const char upper = static_cast<char>(lower >= 'a' && lower <= 'z' ? lower - 'a' + 'A' : lower);
    if (lower == upper) {
      pattern += lower;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

using Paths = std::vector<std::filesystem::path>;

// Ctrl+L (or a typed "/") moves the focus to the chooser's location entry before GTK has realized the box
// that holds it; the key releases that follow within that frame reach an unrealized widget and GTK logs a
// critical for each. The entry is realized as soon as it takes the focus, so those events find it ready.
void realize_new_focus(GtkWindow*, GtkWidget* focus, gpointer) {
  if (focus != nullptr && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
}

// Without a desktop portal the native chooser is a GtkFileChooserDialog of GTK's own, transient for `parent`.
void watch_fallback_focus(GtkWindow* parent) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = static_cast<GtkWindow*>(item->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || gtk_window_get_transient_for(window) != parent) continue;
    if (g_object_get_data(G_OBJECT(window), "lumen-focus-watch") != nullptr) continue;
    g_object_set_data(G_OBJECT(window), "lumen-focus-watch", window);
    g_signal_connect_after(window, "set-focus", G_CALLBACK(realize_new_focus), nullptr);
  }
  g_list_free(toplevels);
}

// The dialog belongs to Lumen's window, so the keyboard returns there when it closes. Left alone, the window
// manager hands the focus to whichever window had it before Lumen (the student's editor, where the next keys
// would land), and with no window manager the X server drops it to the root. The window manager's own choice
// may come after our request, as late as it likes on a busy machine: so for a moment after the dialog closes,
// a window that loses the keyboard asks for it again (a few times at most, so a student who clicks elsewhere
// at once is not fought), with a fresh server time that no focus-stealing rule finds stale.
constexpr gint64 kKeepKeyboardMicros = 1'500'000;
constexpr int kKeepKeyboardTries = 3;

void focus_now(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const guint32 when =
      gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : gtk_get_current_event_time();
  gtk_window_present_with_time(window, when);
  if (gdk != nullptr) gdk_window_focus(gdk, when);
}

struct KeyboardWatch {
  GtkWindow* window;
  gulong handler = 0;
  int tries_left = kKeepKeyboardTries;
  gint64 until = 0;
};

void take_back_keyboard(GtkWindow* parent) {
  if (parent == nullptr) return;
  focus_now(parent);
  auto* watch = new KeyboardWatch{parent};
  watch->until = g_get_monotonic_time() + kKeepKeyboardMicros;
  g_object_ref(parent);
  watch->handler = g_signal_connect(
      parent, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
        auto* w = static_cast<KeyboardWatch*>(data);
        GtkWindow* window = GTK_WINDOW(object);
        if (gtk_window_is_active(window) || w->tries_left == 0 || g_get_monotonic_time() > w->until) return;
        --w->tries_left;
        focus_now(window);
      }),
      watch);
  // Asked again once the dialog has gone, in case the window manager answered before it did.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* window = static_cast<GtkWindow*>(data);
        if (!gtk_window_is_active(window)) focus_now(window);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(parent), g_object_unref);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kKeepKeyboardMicros / 1000),
      [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, watch,
      [](gpointer data) {
        auto* w = static_cast<KeyboardWatch*>(data);
        g_signal_handler_disconnect(w->window, w->handler);
        g_object_unref(w->window);
        delete w;
      });
}

}  // namespace

std::expected<Paths, std::string> GtkFileDialog::choose_files(const FileFilter& filter) {
  auto done = std::make_shared<std::promise<Paths>>();
  std::future<Paths> chosen = done->get_future();
  run_on_ui([parent = parent_, filter, done] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Attach schoolwork", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
    auto* slot = new std::shared_ptr<std::promise<Paths>>(done);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* promise = static_cast<std::shared_ptr<std::promise<Paths>>*>(data);
                       Paths paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           paths.emplace_back(static_cast<char*>(f->data));
                         }
                         g_slist_free_full(files, g_free);
                       }
                       take_back_keyboard(gtk_native_dialog_get_transient_for(d));
                       (*promise)->set_value(std::move(paths));
                       delete promise;
                       g_object_unref(d);
                     }),
                     slot);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    watch_fallback_focus(parent);
  });
  return chosen.get();
}

}  // namespace lumen::platform::linux_
