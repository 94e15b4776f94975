// Start-up of the desktop application on Windows: the backend and its shared state first, then the
// single-instance guard, the UI thread's message window with the shortcut facility, the command handler and
// drop listener, the window and its web view, and the setup step (tray, first island placement,
// outside-window watcher) before the message loop runs.
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hosts/desktop.h"
#include "hosts/windows/bridge.h"
#include "hosts/windows/quit.h"
#include "main/backend.h"
#include "main/island.h"
#include "main/outside_window.h"
#include "main/tray_menu.h"
#include "platform/credential_store_factory.h"
#include "platform/data_folder.h"
#include "platform/embedded_assets.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/file_io.h"
#include "platform/windows/assets.h"
#include "platform/windows/displays.h"
#include "platform/windows/file_dialog.h"
#include "platform/windows/foreground.h"
#include "platform/windows/shortcuts.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/tray.h"
#include "platform/windows/ui_thread.h"
#include "platform/windows/wide.h"
#include "platform/windows/window.h"

namespace lumen::platform {
namespace {

constexpr const char* kIdentifier = "com.kestrow.lumen";

// A GUI program has no console to print to; start-up failures are shown in a message box (and on standard
// error, for scripts that started it with one).
int fail_to_start(const std::string& reason) {
  const std::string text = "Lumen could not start: " + reason;
  std::fprintf(stderr, "%s\n", text.c_str());
  MessageBoxW(nullptr, windows::widen(text).c_str(), L"Lumen", MB_OK | MB_ICONERROR);
  return 1;
}

// The web view's profile (cache, local storage) is machine-local and can be rebuilt, so it lives in the
// local application-data folder, not beside the roaming state files.
std::wstring web_view_profile_folder() {
  PWSTR local = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
    folder = std::wstring(local) + L"\\" + windows::widen(kIdentifier) + L"\\WebView2";
  }
  if (local != nullptr) CoTaskMemFree(local);
  return folder;
}

}  // namespace

int run_desktop(const DesktopOptions& options, int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Physical pixels everywhere: the island code works in them and scales by each display's DPI itself.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // WebView2 and the file dialog want a single-threaded apartment on the UI thread.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
    return fail_to_start("COM could not be initialised.");
  }

  Platform p;
  if (!options.data_dir.empty()) {
    p.data_folder = path_from_utf8(options.data_dir);
  } else {
    auto folder = default_data_folder();
    if (!folder) return fail_to_start(folder.error());
    p.data_folder = *folder;
  }
  p.credentials = options.memory_keys ? std::unique_ptr<CredentialStore>(std::make_unique<fake::MemoryCredentialStore>())
                                      : make_system_credential_store();
  p.launcher = make_system_launcher();
  // Runtime and the command table exist before anything can call them.
  auto backend = std::make_unique<main::Backend>(p);

  windows::InstanceLock instance;
  windows::MainWindow* window = nullptr;
  if (!instance.acquire(kIdentifier, [&backend] { main::on_second_start(*backend); })) return 0;

  windows::init_ui_thread();
  HWND messages = windows::ui_message_window();

  // Shortcut facility: registered empty; chords are added one by one by the commands that own them.
  auto shortcuts = std::make_unique<windows::Win32Shortcuts>(messages);
  windows::Win32Shortcuts* shortcut_facility = shortcuts.get();
  windows::on_ui_message(WM_HOTKEY, [shortcut_facility](WPARAM id, LPARAM) -> LRESULT {
    shortcut_facility->on_hotkey(static_cast<int>(id));
    return 0;
  });
  windows::on_ui_message(WM_TIMER, [shortcut_facility](WPARAM timer, LPARAM) -> LRESULT {
    shortcut_facility->on_timer(timer);
    return 0;
  });
  p.shortcuts = std::move(shortcuts);
  p.run_on_event_loop = [](std::function<void()> work) { windows::run_on_ui(std::move(work)); };

  // Command handler and drop listener: a drop replaces the dropped files (one nobody took is discarded).
  auto bridge = std::make_unique<windows::Bridge>(*backend);
  windows::Bridge* page = bridge.get();
  page->on_drop = [&backend](std::vector<std::string> paths) {
    backend->runtime().dropped_files.with([&](std::vector<std::string>& files) { files = std::move(paths); });
  };
  p.events = std::move(bridge);

  HICON icon = LoadIconW(GetModuleHandleW(nullptr), L"LUMEN");
  if (icon == nullptr) icon = LoadIconW(nullptr, IDI_APPLICATION);
  // The tray draws a small icon: loading that size takes the image drawn for it instead of shrinking the 32 px
  // one. Shared icons belong to the system and are never destroyed.
  HICON small_icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"LUMEN", IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                   LR_SHARED));
  if (small_icon == nullptr) small_icon = icon;
  auto created = windows::MainWindow::create(icon);
  if (!created) return fail_to_start(created.error());
  window = created->get();
  p.window = std::move(*created);
  p.displays = std::make_unique<windows::Win32Displays>();
  p.file_dialog = std::make_unique<windows::Win32FileDialog>(window->hwnd());

  auto script = read_host_script("bridge.js");
  if (!script) return fail_to_start(script.error());
  windows::WebViewHooks hooks;
  hooks.bridge_script = windows::widen(*script);
  hooks.on_message = [page](windows::wv2::ICoreWebView2*, windows::wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    page->on_message(args);
  };
  hooks.on_resource = windows::serve_asset;
  hooks.on_ready = [page, window](windows::wv2::ICoreWebView2* view) {
    page->attach(view, [window] { window->show_and_focus(); });
  };
  hooks.on_failure = [](const std::string& error) {
    fail_to_start(error);
    ExitProcess(1);
  };
  window->start_web_view(web_view_profile_folder(), std::move(hooks));

  // Setup step.
  auto quit_flush = windows::install_quit_flush(*window, *page);
  p.quit = [flush = quit_flush.get()] { flush->request(); };
  p.tray = std::make_unique<windows::NotifyIconTray>(messages, small_icon);
  main::install_tray(*backend);
  (void)main::place_island(*backend, main::kInitialIslandWidth, main::kInitialIslandHeight, std::nullopt);
  main::start_outside_window_watcher(backend->runtime(), std::make_unique<windows::Win32Foreground>(),
                                     static_cast<int64_t>(GetCurrentProcessId()));

  MSG message;
  int status = 0;
  while (true) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      status = static_cast<int>(message.wParam);
      break;
    }
    if (got == -1) {
      status = 1;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Tasks still waiting on the network or a child end with the process; the page's saves were waited for before
  // the loop ended.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace lumen::platform
