#include "platform/windows/foreground.h"

#include <windows.h>

namespace lumen::platform::windows {

ForegroundWindow Win32Foreground::current() {
  ForegroundWindow out;
  HWND window = GetForegroundWindow();
  if (window == nullptr) return out;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // Handles are 32-bit values even in 64-bit processes, so they survive the trip through the page as numbers.
  out.handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(window));
  out.process_id = process;
  return out;
}

}  // namespace lumen::platform::windows
