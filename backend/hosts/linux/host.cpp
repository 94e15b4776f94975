// The Linux desktop host's native pieces: GTK's application object as the single-instance guard (a lock and a
// socket where no session bus answers), the GTK window with its WebKitGTK view and the bridge, X11 shortcuts,
// GDK displays, the GTK file dialog, the indicator tray and the GLib main loop. The start-up itself is
// hosts/common/host.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hosts/common/desktop.h"
#include "hosts/linux/bridge.h"
#include "hosts/linux/quit.h"
#include "platform/embedded_assets.h"
#include "platform/linux/assets.h"
#include "platform/linux/automation.h"
#include "platform/linux/displays.h"
#include "platform/linux/file_dialog.h"
#include "platform/linux/foreground.h"
#include "platform/linux/shortcuts.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/tray.h"
#include "platform/linux/ui_thread.h"
#include "platform/linux/window.h"

namespace lumen::hosts::linux_ {
namespace {

namespace os = platform::linux_;

// Decoding the SVG takes tens of milliseconds of the UI thread, which the page's first frame needs; the
// window takes its icon once start-up has settled. (On a worker, the decoder's allocations would stay behind
// in a malloc arena of their own.)
void set_window_icon_later(GtkWindow* window, std::string icon) {
  struct Pending {
    GtkWindow* window;
    std::string svg;
  };
  constexpr guint kAfterStartSeconds = 2;
  g_object_ref(window);
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kAfterStartSeconds,
      [](gpointer data) -> gboolean {
        const auto& pending = *static_cast<Pending*>(data);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const bool written = gdk_pixbuf_loader_write(
            loader, reinterpret_cast<const guchar*>(pending.svg.data()), pending.svg.size(), nullptr);
        // Closed either way: a loader dropped open complains.
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
        if (written && closed) {
          if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            gtk_window_set_icon(pending.window, pixbuf);
        }
        g_object_unref(loader);
        return G_SOURCE_REMOVE;
      },
      new Pending{window, std::move(icon)},
      [](gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        g_object_unref(pending->window);
        delete pending;
      });
}

class LinuxHost : public Host {
 public:
  LinuxHost(const DesktopOptions& options, std::string identifier)
      : Host(std::move(identifier)), automation_(options.automation) {}

 protected:
  std::expected<void, StartFailure> prepare_impl() override {
    if (std::getenv("DISPLAY") == nullptr) {
      return std::unexpected(StartFailure{
          "DISPLAY is not set, and Lumen needs an X11 desktop. To run it without one, start it under a "
          "virtual display: xvfb-run -a scripts/run"});
    }
    // Shapes, grabs and the active-window property are X11 features; under Wayland GTK goes through XWayland.
    gdk_set_allowed_backends("x11");
    app_ = gtk_application_new(identifier().c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Known to the session manager, which asks before the desktop session ends (the page's saves finish
    // first).
    g_object_set(app_, "register-session", TRUE, nullptr);
    return {};
  }

  // The session bus first: a later start activates this instance and ends. The page has already started
  // loading by then (see start_page).
  std::expected<bool, StartFailure> claim_instance_impl(std::function<void()> on_second_start) override {
    if (auto started = start_page(); !started) return std::unexpected(started.error());
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      StartFailure failure{error != nullptr ? error->message : "registration failed"};
      g_clear_error(&error);
      return std::unexpected(failure);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      g_application_activate(G_APPLICATION(app_));
      return false;
    }
    second_start_ = on_second_start;
    if (g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr) {
      if (!fallback_lock_.acquire(identifier(), std::move(on_second_start))) return false;
    }
    // The loop's first activation is this start's own; each later one is another start handing over.
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto& host = *static_cast<LinuxHost*>(self);
                       if (host.activated_ && host.second_start_) host.second_start_();
                       host.activated_ = true;
                     }),
                     this);
    return true;
  }

  // The web engine's processes take longer to start than anything else here, and they run on their own: the
  // view is made and its page requested before the instance is claimed and the window made, so their start
  // overlaps ours. Nothing the page asks for is answered before the event loop runs, when everything is in
  // place. A start that hands over to a running instance ends them with it.
  std::expected<void, StartFailure> start_page() {
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::unexpected(
          StartFailure{"The X11 display could not be opened (DISPLAY is set, but nothing answers there)."});
    }
    // The page is dark: what the toolkit draws for it (a drop-down's list, tooltips, the file dialog) is too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // The window, the tray and the first placement are made before the loop runs, on this thread: owning the
    // main context makes calls that wait for the UI thread run at once instead of waiting for a loop that has
    // not started yet.
    g_main_context_acquire(g_main_context_default());

    // Command handler: the bridge between the page and the command table.
    context_ = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto bridge = std::make_unique<Bridge>(backend(), content);
    bridge_ = bridge.get();
    platform().events = std::move(bridge);
    os::register_app_scheme(
        context_, [this](WebKitURISchemeRequest* r) { bridge_->invoke_from_request(r); },
        [this](WebKitURISchemeRequest* r) { bridge_->history_from_request(r); });

    os::WindowOptions window_options;
    window_options.automation = automation_;
    const char* devtools = std::getenv("LUMEN_DEVTOOLS");
    window_options.devtools = devtools != nullptr && std::string(devtools) == "1";
    window_ = std::make_unique<os::MainWindow>(context_, content, window_options);
    g_object_unref(content);
    if (automation_) {
      os::allow_automation(context_, window_->web_view());
      // WebDriver ends its session by closing the view; the app ends with it.
      g_signal_connect(
          window_->web_view(), "close",
          G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<LinuxHost*>(self)->quit(0); }), this);
    }
    window_->load_page();
    return {};
  }

  bool preloads_history() const override { return true; }

  std::expected<void, StartFailure> create_ui_impl() override {
    platform::Platform& p = platform();

    // Shortcut facility: registered empty; chords are added one by one by the commands that own them.
    p.shortcuts = std::make_unique<os::X11Shortcuts>();
    p.run_on_event_loop = [](std::function<void()> work) { os::run_on_ui(std::move(work)); };

    os::MainWindow& window = *window_;
    window.open(app_);
    p.window = std::move(window_);
    p.displays = std::make_unique<os::GdkDisplays>();
    p.file_dialog = std::make_unique<os::GtkFileDialog>(window.gtk_window());
    bridge_->attach(window.web_view(), [&window] { window.show_and_focus(); });

    // Drop listener: the page hears every drag notification and asks for a drop's files with take_dropped.
    window.on_drag([this](const std::string& type, std::vector<std::string> paths) {
      bridge_->drag(type, std::move(paths));
    });

    auto icon = platform::read_host_file("icon.svg");
    // The tray needs the icon as a file (the window takes it from memory); a tray without one still works.
    std::string icon_folder;
    if (icon) icon_folder = os::write_icon_file(identifier(), *icon).value_or(std::string());
    p.tray = std::make_unique<os::IndicatorTray>(icon_folder, identifier());
    if (icon) set_window_icon_later(window.gtk_window(), std::move(*icon));
    quit_flush_ = install_quit_flush(app_, window.gtk_window(), *bridge_);
    return {};
  }

  std::unique_ptr<platform::Foreground> foreground_impl() override {
    return std::make_unique<os::X11Foreground>();
  }

  int run_event_loop_impl() override {
    g_main_context_release(g_main_context_default());
    return g_application_run(G_APPLICATION(app_), 0, nullptr);
  }

  // The page's saves in flight and waiting reach the disk first (bounded); the flush then ends the loop.
  void quit_impl(int status) override {
    (void)status;  // the loop's own status is 0
    if (quit_flush_) return quit_flush_->request();
    g_application_quit(G_APPLICATION(app_));
  }

  // Tasks still waiting on the network or a child end with the process; the page's saves were waited for
  // before the loop ended.
  int finish_impl(int status) override {
    std::fflush(nullptr);
    ::_exit(status);
  }

  void report_failure_impl(const std::string& reason) override {
    std::fprintf(stderr, "Lumen could not start: %s\n", reason.c_str());
  }

 private:
  bool automation_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  os::InstanceLock fallback_lock_;
  std::function<void()> second_start_;
  bool activated_ = false;
  Bridge* bridge_ = nullptr;  // owned by platform().events
  // From start_page until create_ui hands it to platform().window.
  std::unique_ptr<os::MainWindow> window_;
  std::unique_ptr<features::QuitFlush> quit_flush_;
};

}  // namespace
}  // namespace lumen::hosts::linux_

namespace lumen::hosts {

std::unique_ptr<Host> make_desktop_host(const DesktopOptions& options, std::string identifier) {
  return std::make_unique<linux_::LinuxHost>(options, std::move(identifier));
}

}  // namespace lumen::hosts
