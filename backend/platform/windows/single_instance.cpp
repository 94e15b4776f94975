#include "platform/windows/single_instance.h"

#include "platform/windows/wide.h"

namespace lumen::platform::windows {
namespace {

constexpr UINT kActivateMessage = WM_APP + 3;

}  // namespace

InstanceLock::~InstanceLock() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

LRESULT CALLBACK InstanceLock::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kActivateMessage) {
    auto* self = reinterpret_cast<InstanceLock*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && self->on_second_start_) self->on_second_start_();
    return 0;
  }
  if (message == kQuitRequestMessage) {
    auto* self = reinterpret_cast<InstanceLock*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && self->on_quit_) self->on_quit_();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool InstanceLock::acquire(const std::string& identifier, std::function<void()> on_second_start) {
  const std::wstring name = widen(identifier);
  // "Local\": one instance per logon session, which is per user on a school machine.
  mutex_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + name + L".instance").c_str());
  const DWORD error = GetLastError();
  const std::wstring class_name = name + L".instance";
  if (mutex_ != nullptr && error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex_);
    mutex_ = nullptr;
    if (HWND running = FindWindowExW(HWND_MESSAGE, nullptr, class_name.c_str(), nullptr)) {
      // Let the running instance take the foreground: only the process the user just started may hand it on.
      DWORD process = 0;
      GetWindowThreadProcessId(running, &process);
      if (process != 0) AllowSetForegroundWindow(process);
      PostMessageW(running, kActivateMessage, 0, 0);
    }
    return false;
  }
  // The lock is ours (or could not be made at all, in which case running beats refusing to start).
  on_second_start_ = std::move(on_second_start);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name.c_str();
  if (RegisterClassExW(&window_class) != 0) class_name_ = class_name;
  window_ = CreateWindowExW(0, class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            window_class.hInstance, nullptr);
  if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

}  // namespace lumen::platform::windows
