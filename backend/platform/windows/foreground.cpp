#include "platform/windows/foreground.h"

#include <dwmapi.h>
#include <tlhelp32.h>

#include <array>
#include <string_view>
#include <unordered_map>

namespace lumen::platform::windows {
namespace {

// The shell's own windows, which take the foreground for a moment when the student clicks the taskbar, the
// tray or its overflow (long enough to be seen by the watcher), or shows the desktop.
constexpr std::array<std::wstring_view, 10> kShellClasses = {
    L"Shell_TrayWnd",                        // the taskbar
    L"Shell_SecondaryTrayWnd",               // the taskbar on other displays
    L"NotifyIconOverflowWindow",             // the tray's overflow (Windows 10)
    L"TopLevelWindowForOverflowXamlIsland",  // the tray's overflow (Windows 11)
    L"Progman",                              // the desktop
    L"WorkerW",                              // the desktop behind its wallpaper
    L"TaskListThumbnailWnd",                 // the taskbar's previews
    L"ForegroundStaging",                    // the shell between two windows
    L"MultitaskingViewFrame",                // Alt+Tab (Windows 10)
    L"XamlExplorerHostIslandWindow",         // Alt+Tab and the task view (Windows 11)
};

ULONGLONG started_at(DWORD process) {
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return 0;
  FILETIME created, ended, kernel, user;
  const bool known = GetProcessTimes(handle, &created, &ended, &kernel, &user) != 0;
  CloseHandle(handle);
  if (!known) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

WindowTraits traits_of(HWND window) {
  WindowTraits traits;
  wchar_t name[256];
  const int length = GetClassNameW(window, name, 256);
  if (length > 0) traits.class_name.assign(name, static_cast<size_t>(length));
  traits.visible = IsWindowVisible(window) != 0;
  DWORD cloaked = 0;
  traits.cloaked =
      SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked != 0;
  traits.tool_window = (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
  return traits;
}

bool is_workplace(const WindowTraits& traits) {
  if (!traits.visible || traits.cloaked || traits.tool_window) return false;
  for (std::wstring_view shell : kShellClasses) {
    if (traits.class_name == shell) return false;
  }
  return true;
}

bool started_by(DWORD process, DWORD root) {
  if (process == 0 || root == 0) return false;
  if (process == root) return true;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  std::unordered_map<DWORD, DWORD> parent_of;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  ULONGLONG born = started_at(process);
  // A handful of hops covers Lumen → browser → renderer; the bound also ends any loop the numbers could make.
  for (int hop = 0; hop < 8 && born != 0; ++hop) {
    auto parent = parent_of.find(process);
    if (parent == parent_of.end()) return false;
    const ULONGLONG parent_born = started_at(parent->second);
    if (parent_born == 0 || parent_born > born) return false;
    if (parent->second == root) return true;
    process = parent->second;
    born = parent_born;
  }
  return false;
}

ForegroundWindow Win32Foreground::current() {
  ForegroundWindow out;
  HWND window = GetForegroundWindow();
  if (window == nullptr) return out;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // Handles are 32-bit values even in 64-bit processes, so they survive the trip through the page as numbers.
  out.handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(window));
  out.process_id = process;
  if (process != last_owner_) {
    last_owner_ = process;
    last_owner_ours_ = process != GetCurrentProcessId() && started_by(process, GetCurrentProcessId());
  }
  out.workplace = !last_owner_ours_ && is_workplace(traits_of(window));
  return out;
}

}  // namespace lumen::platform::windows
