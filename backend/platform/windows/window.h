// The one window `main`: a borderless, transparent, topmost tool window holding the WebView2 controller.
// Placement decisions are made by the portable island code; this only performs them.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/window.h"
#include "platform/windows/com.h"
#include "platform/windows/webview2_api.h"

namespace lumen::platform::windows {

inline constexpr wchar_t kAppOrigin[] = L"https://lumen.localhost";

// What the web view reports to the rest of the host; every call arrives on the UI thread.
struct WebViewHooks {
  std::wstring bridge_script;  // injected at document start
  std::function<void(wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*)> on_message;
  std::function<void(wv2::ICoreWebView2Environment*, wv2::ICoreWebView2WebResourceRequestedEventArgs*)>
      on_resource;
  std::function<void(wv2::ICoreWebView2*)> on_ready;  // the page has been asked for
  std::function<void(const std::string& error)> on_failure;
  // The web view is gone (its browser process ended) and a new one is being made: nothing may post to it.
  std::function<void()> on_view_closed;
  // One sentence for the student's status line (why the page was just reloaded).
  std::function<void(const std::string& sentence)> on_notice;
  // The web view's rasterization scale: the display's scale times the student's text size. Called once the
  // controller is made and on every change.
  std::function<void(double scale)> on_rasterization_scale;
};

class MainWindow : public Window {
 public:
  // Creates the window (shown without taking the focus); the web view follows with start_web_view.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(HICON icon);
  ~MainWindow() override;

  HWND hwnd() const { return window_; }
  // Starts the installed WebView2 Runtime, creates the controller, installs the hooks and navigates to the
  // page. Asynchronous; the outcome arrives through `hooks`. A failure hides the window and is reported once.
  // A page whose renderer ends or hangs is reloaded; a browser process that ends is started again with a new
  // web view. Either way the student is told through `on_notice`.
  void start_web_view(const std::wstring& user_data_folder, WebViewHooks hooks);

  std::expected<void, std::string> set_frame(const Rect& frame) override;
  std::expected<void, std::string> set_visible_region(const Rect& visible) override;
  std::expected<Rect, std::string> frame() override;
  void show_and_focus() override;
  void hide() override;
  void show() override;

  // UI thread. The close button: when set, the window stays and this decides what happens.
  std::function<void()> on_close;
  // UI thread. The displays, or the scale of the window's display, changed.
  std::function<void()> on_displays_changed;
  // UI thread. The desktop session is ending (WM_ENDSESSION): the process ends once this returns.
  std::function<void()> on_session_end;

 private:
  MainWindow() = default;
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  void on_controller_ready(wv2::ICoreWebView2Controller* controller);
  void fit_web_view();
  void sync_web_view_visibility();
  void fail(const std::string& reason);
  void create_environment();
  void on_process_failed(int kind);
  void report_rasterization_scale();

  HWND window_ = nullptr;
  bool failed_ = false;
  bool web_view_visible_ = true;
  bool reload_pending_ = false;  // a reload was asked for and its navigation has not started yet
  WebViewHooks hooks_;
  std::wstring user_data_folder_;
  ComPtr<wv2::ICoreWebView2Environment> environment_;
  ComPtr<wv2::ICoreWebView2Controller> controller_;
  ComPtr<wv2::ICoreWebView2> view_;
};

// Cuts what the window draws and what takes the pointer to `visible` (window coordinates, physical pixels).
std::expected<void, std::string> cut_window_region(HWND window, const Rect& visible);

// Whether `uri` is an address of the page's own origin.
bool is_app_address(std::wstring_view uri);

}  // namespace lumen::platform::windows
