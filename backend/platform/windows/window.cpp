#include "platform/windows/window.h"

#include "platform/windows/error.h"
#include "platform/windows/ui_thread.h"
#include "platform/windows/webview2_loader.h"

namespace lumen::platform::windows {
namespace {

constexpr wchar_t kClassName[] = L"LumenMain";
// Posted to the window itself once the displays changed, so the island is placed again after the change's
// own handling (a DPI change arrives inside a move) has finished.
constexpr UINT kPlaceAgain = WM_APP + 3;

// The window and the web view belong to the UI thread; commands that run as tasks (a capture hides the window
// and gives it back the focus) reach them through it.
std::expected<void, std::string> on_ui(const std::function<std::expected<void, std::string>()>& work) {
  std::expected<void, std::string> result = std::unexpected(std::string("Lumen is too busy to do that now."));
  run_on_ui_and_wait([&] { result = work(); });
  return result;
}

using namespace wv2;

// A runtime that reports success but hands back nothing has no reason to give ("The operation completed
// successfully" would be one).
std::string with_reason(const char* what, HRESULT result) {
  if (SUCCEEDED(result)) return std::string(what) + ".";
  return windows_error(what, static_cast<DWORD>(result));
}

}  // namespace

bool is_app_address(std::wstring_view uri) {
  const std::wstring_view origin(kAppOrigin);
  return uri.size() >= origin.size() && uri.substr(0, origin.size()) == origin &&
         (uri.size() == origin.size() || uri[origin.size()] == L'/');
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(HICON icon) {
  std::unique_ptr<MainWindow> self(new MainWindow());
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hIcon = icon;
  window_class.hIconSm = icon;
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);
  // No frame (popup), out of the taskbar (tool window), above other windows (topmost). No redirection bitmap:
  // nothing is painted behind the web view, whose transparent background then shows the desktop.
  const DWORD ex_style = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOREDIRECTIONBITMAP;
  HWND window = CreateWindowExW(ex_style, kClassName, L"Lumen", WS_POPUP | WS_CLIPCHILDREN, CW_USEDEFAULT,
                                CW_USEDEFAULT, kMinWindowWidth, kMinWindowHeight, nullptr, nullptr, instance,
                                self.get());
  if (window == nullptr)
    return std::unexpected(windows_error("Its window could not be created", GetLastError()));
  self->window_ = window;
  // Visible at once, without taking the keyboard from the program the student is in.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  return self;
}

MainWindow::~MainWindow() {
  view_.reset();
  controller_.reset();
  environment_.reset();
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

LRESULT CALLBACK MainWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_SIZE:
      if (self != nullptr) {
        self->fit_web_view();
        self->sync_web_view_visibility();
      }
      return 0;
    case WM_WINDOWPOSCHANGED:
      if (self != nullptr) {
        const UINT flags = reinterpret_cast<const WINDOWPOS*>(lparam)->flags;
        if ((flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) != 0) self->sync_web_view_visibility();
      }
      // The default handling sends WM_SIZE and WM_MOVE.
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_MOVE:
      if (self != nullptr && self->controller_) self->controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED:
      // The island code sizes the window for each display itself, so the system's suggested rectangle is
      // not taken; the island is placed again at the new scale instead.
    case WM_DISPLAYCHANGE:
      // A display plugged in or out, or a resolution changed: the island may no longer be at a display's top.
      PostMessageW(window, kPlaceAgain, 0, 0);
      return 0;
    case kPlaceAgain:
      if (self != nullptr && self->on_displays_changed) self->on_displays_changed();
      return 0;
    case WM_CLOSE:
      if (self != nullptr && self->on_close) {
        self->on_close();
        return 0;
      }
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_QUERYENDSESSION:
      // Logging off may go on; the user is told why it waits while the history is written.
      if (self != nullptr && self->on_session_end) ShutdownBlockReasonCreate(window, L"Saving your history");
      return TRUE;
    case WM_ENDSESSION:
      if (self != nullptr && self->on_session_end) {
        if (wparam != FALSE) self->on_session_end();
        ShutdownBlockReasonDestroy(window);
      }
      return 0;
    case WM_DESTROY:
      // Closing the main window ends the program, as the shell's default does.
      if (self != nullptr && self->window_ == window) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void MainWindow::fit_web_view() {
  if (!controller_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

// A page in a hidden or minimised window is told so: its visibility state becomes hidden, its endless motions
// wait and the engine stops drawing it.
void MainWindow::sync_web_view_visibility() {
  if (!controller_) return;
  const bool visible = IsWindowVisible(window_) && !IsIconic(window_);
  if (visible == web_view_visible_) return;
  web_view_visible_ = visible;
  controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void MainWindow::start_web_view(const std::wstring& user_data_folder, WebViewHooks hooks) {
  hooks_ = std::move(hooks);
  user_data_folder_ = user_data_folder;
  // The engine paints its default background before the controller exists to be told otherwise: without this
  // the island flashes white at every start.
  SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"0");
  create_environment();
}

void MainWindow::create_environment() {
  auto on_environment =
      make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                   kIID_CreateEnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || environment == nullptr) {
              fail(with_reason("The WebView2 Runtime could not be started", result));
              return S_OK;
            }
            environment_ = ComPtr<ICoreWebView2Environment>::retain(environment);
            auto on_controller =
                make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                             kIID_CreateControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                    [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                      if (FAILED(result) || controller == nullptr) {
                        fail(with_reason("The web view could not be created", result));
                        return S_OK;
                      }
                      on_controller_ready(controller);
                      return S_OK;
                    });
            const HRESULT asked = environment->CreateCoreWebView2Controller(window_, on_controller.get());
            if (FAILED(asked)) fail(with_reason("The web view could not be created", asked));
            return S_OK;
          });
  auto started = start_web_view2_environment(user_data_folder_, on_environment.get());
  if (!started) fail(started.error().runtime_missing ? std::string(kRuntimeMissing) : started.error().detail);
}

void MainWindow::fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  // The student sees the sentence, never an empty window.
  ShowWindow(window_, SW_HIDE);
  if (hooks_.on_failure) hooks_.on_failure(reason);
}

void MainWindow::on_process_failed(int kind) {
  if (kind == kRenderProcessExited || kind == kRenderProcessUnresponsive) {
    // The engine's error page, or a page that no longer answers, would stay inside the island: load the page
    // again, which reads the history back from the disk. A hung page is reported again every few seconds
    // until it answers; one reload is asked for until it has started.
    if (kind == kRenderProcessUnresponsive && reload_pending_) return;
    if (view_ && SUCCEEDED(view_->Reload())) reload_pending_ = true;
    if (hooks_.on_notice) {
      hooks_.on_notice(kind == kRenderProcessExited ? "Lumen's page stopped unexpectedly and was reloaded."
                                                    : "Lumen's page stopped responding and was reloaded.");
    }
    return;
  }
  if (kind != kBrowserProcessExited) return;
  // The controller and its environment died with the browser process; the window would stay transparent and
  // still take clicks. Start the engine again and make a new web view.
  if (hooks_.on_view_closed) hooks_.on_view_closed();
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
  environment_.reset();
  if (hooks_.on_notice) hooks_.on_notice("Lumen's web view stopped unexpectedly and was started again.");
  create_environment();
}

void MainWindow::report_rasterization_scale() {
  auto controller3 = controller_.query<ICoreWebView2Controller3>(kIID_Controller3);
  double scale = 0;
  if (!controller3 || FAILED(controller3->get_RasterizationScale(&scale)) || !(scale > 0)) return;
  if (hooks_.on_rasterization_scale) hooks_.on_rasterization_scale(scale);
}

void MainWindow::on_controller_ready(ICoreWebView2Controller* controller) {
  controller_ = ComPtr<ICoreWebView2Controller>::retain(controller);
  controller_->get_CoreWebView2(view_.put());
  if (!view_) {
    fail("The web view could not be created.");
    return;
  }
  web_view_visible_ = IsWindowVisible(window_) && !IsIconic(window_);
  controller_->put_IsVisible(web_view_visible_ ? TRUE : FALSE);
  // Transparent: the page draws the island; the rest of the window shows what is behind it.
  if (auto controller2 = controller_.query<ICoreWebView2Controller2>(kIID_Controller2)) {
    controller2->put_DefaultBackgroundColor(Color{0, 0, 0, 0});
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    const wchar_t* devtools = _wgetenv(L"LUMEN_DEVTOOLS");
    const bool developer = devtools != nullptr && std::wstring_view(devtools) == L"1";
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(developer ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(developer ? TRUE : FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    // F5 and Ctrl+R would reload the page mid-reply, Ctrl+P and Ctrl+F open the engine's own UI where the
    // island hides it. The page's own shortcuts still reach it.
    if (auto settings3 = settings.query<ICoreWebView2Settings3>(kIID_Settings3)) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(developer ? TRUE : FALSE);
    }
  }
  fit_web_view();

  EventRegistrationToken token{};
  view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler, kIID_ProcessFailedEventHandler, ICoreWebView2*,
                   ICoreWebView2ProcessFailedEventArgs*>([this](ICoreWebView2*,
                                                                ICoreWebView2ProcessFailedEventArgs* args)
                                                             -> HRESULT {
        int kind = -1;
        if (args != nullptr && SUCCEEDED(args->get_ProcessFailedKind(&kind))) on_process_failed(kind);
        return S_OK;
      }).get(),
      &token);
  // The page's size in physical pixels follows the engine's own scale, which includes the text size.
  if (auto controller3 = controller_.query<ICoreWebView2Controller3>(kIID_Controller3)) {
    controller3->add_RasterizationScaleChanged(
        make_handler<ICoreWebView2RasterizationScaleChangedEventHandler,
                     kIID_RasterizationScaleChangedEventHandler, ICoreWebView2Controller*,
                     IUnknown*>([this](ICoreWebView2Controller*, IUnknown*) -> HRESULT {
          report_rasterization_scale();
          return S_OK;
        }).get(),
        &token);
  }
  report_rasterization_scale();
  // The page never navigates: only its own origin loads, new windows are refused, and links leave through
  // `open_link`.
  view_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler, kIID_NavigationStartingEventHandler,
                   ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            CoString uri;
            if (FAILED(args->get_Uri(uri.put())) || !is_app_address(uri.view())) {
              args->put_Cancel(TRUE);
            } else {
              reload_pending_ = false;
            }
            return S_OK;
          })
          .get(),
      &token);
  view_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler, kIID_NewWindowRequestedEventHandler,
                   ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            args->put_Handled(TRUE);  // handled by opening nothing
            return S_OK;
          })
          .get(),
      &token);
  view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler, kIID_WebMessageReceivedEventHandler,
                   ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          [this](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            if (hooks_.on_message) hooks_.on_message(sender, args);
            return S_OK;
          })
          .get(),
      &token);
  view_->AddWebResourceRequestedFilter((std::wstring(kAppOrigin) + L"/*").c_str(), kWebResourceContextAll);
  view_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler, kIID_WebResourceRequestedEventHandler,
                   ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            if (hooks_.on_resource) hooks_.on_resource(environment_.get(), args);
            return S_OK;
          })
          .get(),
      &token);
  // The bridge must be in place before the page's own script runs: navigate once it has been added. Without
  // it the page could not reach the backend, so a bridge that cannot be added ends the start.
  const HRESULT asked = view_->AddScriptToExecuteOnDocumentCreated(
      hooks_.bridge_script.c_str(),
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                   kIID_AddScriptCompletedHandler, HRESULT, LPCWSTR>([this](HRESULT result,
                                                                            LPCWSTR) -> HRESULT {
        if (FAILED(result)) {
          fail(with_reason("The page's bridge could not be added", result));
          return S_OK;
        }
        const HRESULT navigated = view_->Navigate((std::wstring(kAppOrigin) + L"/lumen.html").c_str());
        if (FAILED(navigated)) {
          fail(with_reason("The page could not be opened", navigated));
          return S_OK;
        }
        if (hooks_.on_ready) hooks_.on_ready(view_.get());
        return S_OK;
      }).get());
  if (FAILED(asked)) fail(with_reason("The page's bridge could not be added", asked));
}

std::expected<void, std::string> MainWindow::set_frame(const Rect& frame) {
  if (frame.width <= 0 || frame.height <= 0)
    return std::unexpected(std::string("The window cannot be made that small."));
  return on_ui([&]() -> std::expected<void, std::string> {
    if (!SetWindowPos(window_, nullptr, frame.x, frame.y, frame.width, frame.height,
                      SWP_NOZORDER | SWP_NOACTIVATE)) {
      return std::unexpected(system_message(GetLastError()));
    }
    return {};
  });
}

std::expected<void, std::string> MainWindow::set_visible_region(const Rect& visible) {
  return on_ui([&] { return cut_window_region(window_, visible); });
}

std::expected<Rect, std::string> MainWindow::frame() {
  RECT r{};
  if (!GetWindowRect(window_, &r)) return std::unexpected(system_message(GetLastError()));
  return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void MainWindow::show_and_focus() {
  run_on_ui_and_wait([this] {
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    if (controller_) controller_->MoveFocus(0);
  });
}

void MainWindow::hide() {
  run_on_ui_and_wait([this] { ShowWindow(window_, SW_HIDE); });
}

void MainWindow::show() {
  run_on_ui_and_wait([this] { ShowWindow(window_, SW_SHOWNOACTIVATE); });
}

}  // namespace lumen::platform::windows
