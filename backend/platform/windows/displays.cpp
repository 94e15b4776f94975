#include "platform/windows/displays.h"

#include <shellscalingapi.h>
#include <windows.h>

#include "platform/windows/error.h"

namespace lumen::platform::windows {
namespace {

Rect to_rect(const RECT& r) {
  return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

struct Listing {
  std::vector<Display> displays;
  double text_scale = 1.0;
};

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& listing = *reinterpret_cast<Listing*>(data);
  auto& out = listing.displays;
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  Display d;
  d.bounds = to_rect(info.rcMonitor);
  d.work_area = to_rect(info.rcWork);
  d.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  d.name = narrow(info.szDevice);
  // Windows scales by the effective DPI; 96 is 100 %.
  UINT dpi_x = 96, dpi_y = 96;
  if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x != 0) {
    d.scale = static_cast<double>(dpi_x) / 96.0;
  }
  d.scale *= listing.text_scale;
  out.push_back(std::move(d));
  return TRUE;
}

}  // namespace

std::expected<std::vector<Display>, std::string> Win32Displays::list() {
  Listing listing;
  listing.text_scale = text_scale_.load();
  if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&listing))) {
    return std::unexpected(system_message(GetLastError()));
  }
  return std::move(listing.displays);
}

void Win32Displays::follow_rasterization_scale(double rasterization_scale, HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  if (dpi == 0 || !(rasterization_scale > 0)) return;
  text_scale_.store(rasterization_scale / (static_cast<double>(dpi) / 96.0));
}

}  // namespace lumen::platform::windows
