// The island's visible region: a rectangular window region, which limits both what is drawn and what takes
// the pointer, so clicks outside the island reach the windows below.
#include <windows.h>

#include "platform/windows/window.h"

namespace lumen::platform::windows {

std::expected<void, std::string> cut_window_region(HWND window, const Rect& visible) {
  HRGN region = CreateRectRgn(visible.x, visible.y, visible.x + visible.width, visible.y + visible.height);
  if (region == nullptr) return std::unexpected(std::string("Could not create the island's visible region"));
  if (SetWindowRgn(window, region, TRUE) == 0) {
    DeleteObject(region);
    return std::unexpected(std::string("Could not update the island's visible region"));
  }
  return {};  // the window owns the region now
}

}  // namespace lumen::platform::windows
