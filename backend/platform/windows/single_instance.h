// One Lumen per user session: a named mutex keyed by the application identifier, and a message-only window
// the next start finds by name and knocks on so the running instance comes forward. The installer and the
// uninstaller find the same window and ask the running instance to quit before they replace or remove it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace lumen::platform::windows {

// The message the installer and the uninstaller post (packaging/windows/nsis/NSIS.template.in says the same).
inline constexpr UINT kQuitRequestMessage = WM_APP + 4;

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  // True when this process is the first: `on_second_start` then runs on this thread (through its message
  // loop) for each later start. False when another instance holds the lock; it has been told to come forward.
  bool acquire(const std::string& identifier, std::function<void()> on_second_start);
  // Runs on this thread when another program (the installer, the uninstaller) asks this instance to quit.
  void on_quit_request(std::function<void()> quit) { on_quit_ = std::move(quit); }

 private:
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::wstring class_name_;
  std::function<void()> on_second_start_;
  std::function<void()> on_quit_;
};

}  // namespace lumen::platform::windows
