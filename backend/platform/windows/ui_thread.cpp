#include "platform/windows/ui_thread.h"

#include <future>
#include <map>
#include <memory>

#include "platform/windows/error.h"

namespace lumen::platform::windows {
namespace {

constexpr UINT kRunMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"LumenUiThread";

HWND g_window = nullptr;
DWORD g_thread = 0;
std::map<UINT, std::function<LRESULT(WPARAM, LPARAM)>>& handlers() {
  static std::map<UINT, std::function<LRESULT(WPARAM, LPARAM)>> table;
  return table;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunMessage) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  auto& table = handlers();
  if (auto it = table.find(message); it != table.end()) {
    auto handler = it->second;  // the handler may replace itself
    return handler(wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::expected<void, std::string> init_ui_thread() {
  if (g_window != nullptr) return {};
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);
  // A top-level window that is never shown, not a message-only one: only top-level windows receive the
  // shell's broadcasts (TaskbarCreated when Explorer starts again, display changes).
  g_window = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             window_class.hInstance, nullptr);
  if (g_window == nullptr)
    return std::unexpected(windows_error("Its message window could not be created", GetLastError()));
  g_thread = GetCurrentThreadId();
  return {};
}

bool on_ui_thread() {
  return GetCurrentThreadId() == g_thread;
}

void run_on_ui(std::function<void()> work) {
  if (on_ui_thread()) {
    work();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(work));
  // A full queue (ten thousand waiting messages) drops the work, as a closed window would.
  if (!PostMessageW(g_window, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

bool run_on_ui_and_wait(const std::function<void()>& work) {
  if (on_ui_thread()) {
    work();
    return true;
  }
  std::promise<void> done;
  auto* boxed = new std::function<void()>([&work, &done] {
    work();
    done.set_value();
  });
  if (!PostMessageW(g_window, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) {
    delete boxed;
    return false;
  }
  done.get_future().wait();
  return true;
}

HWND ui_message_window() {
  return g_window;
}

void on_ui_message(UINT message, std::function<LRESULT(WPARAM, LPARAM)> handler) {
  handlers()[message] = std::move(handler);
}

}  // namespace lumen::platform::windows
