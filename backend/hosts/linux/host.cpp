// Start-up of the desktop application: the backend and its shared state first, then the single-instance guard,
// the shortcut facility, the command handler and drop listener, and finally the setup step (tray, first island
// placement, outside-window watcher) once the main loop exists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hosts/desktop.h"
#include "hosts/linux/bridge.h"
#include "hosts/linux/quit.h"
#include "main/backend.h"
#include "main/island.h"
#include "main/outside_window.h"
#include "main/tray_menu.h"
#include "platform/credential_store_factory.h"
#include "platform/data_folder.h"
#include "platform/embedded_assets.h"
#include "platform/fake/memory_credential_store.h"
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

namespace lumen::platform {
namespace {

constexpr const char* kIdentifier = "com.kestrow.lumen";

struct Host {
  DesktopOptions options;
  Platform platform;
  std::unique_ptr<main::Backend> backend;
  GtkApplication* app = nullptr;
  linux_::InstanceLock fallback_lock;
  linux_::Bridge* bridge = nullptr;       // owned by platform.events
  linux_::MainWindow* window = nullptr;   // owned by platform.window
  std::unique_ptr<main::QuitFlush> quit_flush;
  bool started = false;
};

// The tray needs the icon as a file; the window takes it from memory. Written beside the instance lock, which is
// private to the user.
std::string write_icon_file(const std::string& icon) {
  const std::string folder = linux_::instance_folder() + "/" + kIdentifier + "-icons";
  ::mkdir(folder.c_str(), 0700);
  const std::string path = folder + "/" + kIdentifier + ".svg";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(icon.data(), 1, icon.size(), f);
    std::fclose(f);
  }
  return folder;
}

void set_window_icon(GtkWindow* window, const std::string& icon) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  }
  g_object_unref(loader);
}

void start_ui(Host& host) {
  Platform& p = host.platform;
  main::Backend& backend = *host.backend;

  // Shortcut facility: registered empty; chords are added one by one by the commands that own them.
  p.shortcuts = std::make_unique<linux_::X11Shortcuts>();
  p.run_on_event_loop = [](std::function<void()> work) { linux_::run_on_ui(std::move(work)); };

  // Command handler: the bridge between the page and the command table.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto bridge = std::make_unique<linux_::Bridge>(backend, content);
  host.bridge = bridge.get();
  p.events = std::move(bridge);
  linux_::register_app_scheme(context, [&host](WebKitURISchemeRequest* r) { host.bridge->invoke_from_request(r); });

  linux_::WindowOptions window_options;
  window_options.automation = host.options.automation;
  window_options.devtools = std::getenv("LUMEN_DEVTOOLS") != nullptr && std::string(std::getenv("LUMEN_DEVTOOLS")) == "1";
  auto window = std::make_unique<linux_::MainWindow>(host.app, context, content, window_options);
  g_object_unref(content);
  host.window = window.get();
  p.window = std::move(window);
  p.displays = std::make_unique<linux_::GdkDisplays>();
  p.file_dialog = std::make_unique<linux_::GtkFileDialog>(host.window->gtk_window());
  host.bridge->attach(host.window->web_view(), [&host] { host.window->show_and_focus(); });

  // Drop listener: a drop replaces the dropped files (one nobody took is discarded); the page hears every
  // drag notification and asks for the files with take_dropped.
  host.window->on_drag([&host](const std::string& type, std::vector<std::string> paths) {
    if (type == "drop") {
      host.backend->runtime().dropped_files.with([&](std::vector<std::string>& files) { files = std::move(paths); });
    }
    host.bridge->drag(type);
  });

  if (host.options.automation) {
    linux_::allow_automation(context, host.window->web_view());
    // WebDriver ends its session by closing the view; the app ends with it.
    g_signal_connect(host.window->web_view(), "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer app) { g_application_quit(G_APPLICATION(app)); }),
                     host.app);
  }

  auto icon = read_host_script("icon.svg");
  if (icon) set_window_icon(host.window->gtk_window(), *icon);
  host.window->load_page();

  // Setup step.
  host.quit_flush = linux_::install_quit_flush(host.app, host.window->gtk_window(), *host.bridge);
  p.quit = [&host] { host.quit_flush->request(); };
  p.tray = std::make_unique<linux_::IndicatorTray>(icon ? write_icon_file(*icon) : std::string(), kIdentifier);
  main::install_tray(backend);
  (void)main::place_island(backend, main::kInitialIslandWidth, main::kInitialIslandHeight, std::nullopt);
  main::start_outside_window_watcher(backend.runtime(), std::make_unique<linux_::X11Foreground>(), ::getpid());
}

void on_activate(GApplication*, gpointer host_ptr) {
  auto& host = *static_cast<Host*>(host_ptr);
  if (host.started) {
    main::on_second_start(*host.backend);
    return;
  }
  host.started = true;
  start_ui(host);
}

}  // namespace

int run_desktop(const DesktopOptions& options, int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fputs(
        "Lumen needs an X11 desktop (DISPLAY is not set).\n"
        "To run it without one, start it under a virtual display: xvfb-run -a scripts/run\n",
        stderr);
    return 1;
  }
  // Shapes, grabs and the active-window property are X11 features; under Wayland GTK goes through XWayland.
  gdk_set_allowed_backends("x11");

  auto host = std::make_unique<Host>();
  host->options = options;
  Platform& p = host->platform;
  if (!options.data_dir.empty()) {
    p.data_folder = options.data_dir;
  } else {
    auto folder = default_data_folder();
    if (!folder) {
      std::fprintf(stderr, "Lumen could not start: %s\n", folder.error().c_str());
      return 1;
    }
    p.data_folder = *folder;
  }
  p.credentials = options.memory_keys ? std::unique_ptr<CredentialStore>(std::make_unique<fake::MemoryCredentialStore>())
                                      : make_system_credential_store();
  p.launcher = make_system_launcher();
  p.processes = make_system_process_launcher();
  // Runtime and the command table exist before anything can call them.
  host->backend = std::make_unique<main::Backend>(p);

  // Single instance: the session bus first; a later start hands over to this one and ends.
  host->app = gtk_application_new(kIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  // Known to the session manager, which asks before the desktop session ends (the page's saves finish first).
  g_object_set(host->app, "register-session", TRUE, nullptr);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(host->app), nullptr, &error)) {
    std::fprintf(stderr, "Lumen could not start: %s\n", error != nullptr ? error->message : "registration failed");
    g_clear_error(&error);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(host->app))) {
    g_application_activate(G_APPLICATION(host->app));
    g_object_unref(host->app);
    return 0;
  }
  if (g_application_get_dbus_connection(G_APPLICATION(host->app)) == nullptr) {
    Host* raw = host.get();
    if (!host->fallback_lock.acquire(kIdentifier, [raw] { main::on_second_start(*raw->backend); })) return 0;
  }
  g_signal_connect(host->app, "activate", G_CALLBACK(on_activate), host.get());

  const int status = g_application_run(G_APPLICATION(host->app), 0, nullptr);
  (void)argc;
  (void)argv;
  // Tasks still waiting on the network or a child end with the process; the page's saves were waited for before
  // the loop ended.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace lumen::platform
