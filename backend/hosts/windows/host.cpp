// The Windows desktop host's native pieces: a named mutex and message window as the single-instance guard,
// the UI thread's message window with hot keys and the tray icon, the Win32 window with its WebView2 view and
// the bridge, monitors, the common file dialog and the message loop. The start-up itself is
// hosts/common/host.cpp.
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "features/island.h"
#include "hosts/common/desktop.h"
#include "hosts/windows/bridge.h"
#include "hosts/windows/quit.h"
#include "platform/embedded_assets.h"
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

namespace lumen::hosts::windows {
namespace {

namespace os = platform::windows;

// A GUI program has no console to print to; start-up failures are shown in a message box (and on standard
// error, for scripts that started it with one).
void tell_start_failure(const std::string& reason) {
  const std::string text = "Lumen could not start: " + reason;
  std::fprintf(stderr, "%s\n", text.c_str());
  MessageBoxW(nullptr, os::widen(text).c_str(), L"Lumen", MB_OK | MB_ICONERROR);
}

// The web view's profile (cache, local storage) is machine-local and can be rebuilt, so it lives in the
// local application-data folder, not beside the roaming state files.
std::wstring web_view_profile_folder(const std::string& identifier) {
  PWSTR local = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
    folder = std::wstring(local) + L"\\" + os::widen(identifier) + L"\\WebView2";
  }
  if (local != nullptr) CoTaskMemFree(local);
  return folder;
}

class WindowsHost : public Host {
 public:
  explicit WindowsHost(std::string identifier) : Host(std::move(identifier)) {}

 protected:
  std::expected<void, StartFailure> prepare_impl() override {
    // Physical pixels everywhere: the island code works in them and scales by each display's DPI itself.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // WebView2 and the file dialog want a single-threaded apartment on the UI thread.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
      return std::unexpected(StartFailure{"COM could not be initialised."});
    }
    return {};
  }

  std::expected<bool, StartFailure> claim_instance_impl(std::function<void()> on_second_start) override {
    // An installer replacing this program, or the uninstaller removing it, asks it to quit the way the tray's
    // Quit does, so the page's last saves reach the disk first.
    instance_.on_quit_request([this] { quit(0); });
    return instance_.acquire(identifier(), std::move(on_second_start));
  }

  bool preloads_history() const override { return true; }

  std::expected<void, StartFailure> create_ui_impl() override {
    platform::Platform& p = platform();
    if (auto ready = os::init_ui_thread(); !ready) return std::unexpected(StartFailure{ready.error()});
    HWND messages = os::ui_message_window();

    // Shortcut facility: registered empty; chords are added one by one by the commands that own them.
    auto shortcuts = std::make_unique<os::Win32Shortcuts>(messages);
    os::Win32Shortcuts* shortcut_facility = shortcuts.get();
    os::on_ui_message(WM_HOTKEY, [shortcut_facility](WPARAM id, LPARAM) -> LRESULT {
      shortcut_facility->on_hotkey(static_cast<int>(id));
      return 0;
    });
    os::on_ui_message(WM_TIMER, [shortcut_facility](WPARAM timer, LPARAM) -> LRESULT {
      shortcut_facility->on_timer(timer);
      return 0;
    });
    p.shortcuts = std::move(shortcuts);
    p.run_on_event_loop = [](std::function<void()> work) { os::run_on_ui(std::move(work)); };

    // Command handler: the bridge between the page and the command table (it records drops too).
    auto bridge = std::make_unique<Bridge>(backend());
    bridge_ = bridge.get();
    p.events = std::move(bridge);

    HICON icon = LoadIconW(GetModuleHandleW(nullptr), L"LUMEN");
    if (icon == nullptr) icon = LoadIconW(nullptr, IDI_APPLICATION);
    // The tray draws a small icon: loading that size takes the image drawn for it instead of shrinking the 32
    // px one. Shared icons belong to the system and are never destroyed.
    HICON small_icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"LUMEN", IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXSMICON),
                                                     GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    if (small_icon == nullptr) small_icon = icon;
    auto created = os::MainWindow::create(icon);
    if (!created) return std::unexpected(StartFailure{created.error()});
    window_ = created->get();
    p.window = std::move(*created);
    auto displays = std::make_unique<os::Win32Displays>();
    displays_ = displays.get();
    p.displays = std::move(displays);
    p.file_dialog = std::make_unique<os::Win32FileDialog>(window_->hwnd());
    p.tray = std::make_unique<os::NotifyIconTray>(messages, small_icon);
    return {};
  }

  std::expected<void, StartFailure> load_page_impl() override {
    auto script = platform::read_host_file("bridge.js");
    if (!script) return std::unexpected(StartFailure{script.error()});
    os::WebViewHooks hooks;
    hooks.bridge_script = os::widen(*script);
    Bridge* page = bridge_;
    os::MainWindow* window = window_;
    hooks.on_message = [page](os::wv2::ICoreWebView2*,
                              os::wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
      page->on_message(args);
    };
    hooks.on_resource = [page](os::wv2::ICoreWebView2Environment* environment,
                               os::wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
      std::wstring method;
      const std::string path = os::asset_path_for(os::request_uri(args, &method));
      if (method == L"GET" && (path == os::kHistoryPath || path == os::kHistoryRestPath)) {
        return page->history_from_resource(environment, args, path);
      }
      os::serve_asset(environment, args);
    };
    hooks.on_ready = [page, window](os::wv2::ICoreWebView2* view) {
      page->attach(view, [window] { window->show_and_focus(); });
    };
    hooks.on_failure = [](const std::string& error) {
      tell_start_failure(error);
      ExitProcess(1);
    };
    hooks.on_view_closed = [page] { page->attach(nullptr, {}); };
    hooks.on_notice = [this](const std::string& sentence) {
      backend().runtime().notice.with([&](std::string& kept) { kept = sentence; });
    };
    hooks.on_rasterization_scale = [this, window](double scale) {
      displays_->follow_rasterization_scale(scale, window->hwnd());
      (void)features::place_island_again(backend());
    };
    window_->on_displays_changed = [this] { (void)features::place_island_again(backend()); };
    window_->start_web_view(web_view_profile_folder(identifier()), std::move(hooks));
    quit_flush_ = install_quit_flush(*window_, *bridge_);
    return {};
  }

  std::unique_ptr<platform::Foreground> foreground_impl() override {
    return std::make_unique<os::Win32Foreground>();
  }

  int run_event_loop_impl() override {
    MSG message;
    while (true) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) return static_cast<int>(message.wParam);
      if (got == -1) return 1;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // The page's saves in flight and waiting reach the disk first (bounded); the flush then ends the loop.
  void quit_impl(int status) override {
    if (quit_flush_) return quit_flush_->request();
    PostQuitMessage(status);
  }

  // Tasks still waiting on the network or a child end with the process; the page's saves were waited for
  // before the loop ended.
  int finish_impl(int status) override {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
  }

  void report_failure_impl(const std::string& reason) override { tell_start_failure(reason); }

 private:
  os::InstanceLock instance_;
  Bridge* bridge_ = nullptr;               // owned by platform().events
  os::MainWindow* window_ = nullptr;       // owned by platform().window
  os::Win32Displays* displays_ = nullptr;  // owned by platform().displays
  std::unique_ptr<features::QuitFlush> quit_flush_;
};

}  // namespace
}  // namespace lumen::hosts::windows

namespace lumen::hosts {

std::unique_ptr<Host> make_desktop_host(const DesktopOptions& options, std::string identifier) {
  (void)options;  // WebDriver automation is a WebKitGTK feature
  return std::make_unique<windows::WindowsHost>(std::move(identifier));
}

}  // namespace lumen::hosts
