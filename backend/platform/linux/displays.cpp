#include "platform/linux/displays.h"
#include "platform/linux/ui_thread.h"

namespace lumen::platform::linux_ {

std::expected<std::vector<Display>, std::string> GdkDisplays::list() {
  if (!g_main_context_is_owner(g_main_context_default()))
    return run_on_ui_and_wait([this] { return list(); });
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("No display is available"));
  std::vector<Display> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    // GDK measures in its own units; one unit is `scale` device pixels.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    Display d;
    d.bounds = {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale};
    d.work_area = {work.x * scale, work.y * scale, work.width * scale, work.height * scale};
    d.scale = scale;
    if (const char* model = gdk_monitor_get_model(monitor)) d.name = model;
    d.primary = gdk_monitor_is_primary(monitor);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace lumen::platform::linux_
