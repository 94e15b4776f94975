// One Lumen per user session: a named mutex keyed by the application identifier, and a message-only window
// the next start finds by name and knocks on so the running instance comes forward.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace lumen::platform::windows {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  // True when this process is the first: `on_second_start` then runs on this thread (through its message
  // loop) for each later start. False when another instance holds the lock; it has been told to come forward.
  bool acquire(const std::string& identifier, std::function<void()> on_second_start);

 private:
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::wstring class_name_;
  std::function<void()> on_second_start_;
};

}  // namespace lumen::platform::windows
