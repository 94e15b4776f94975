// The island's visible region: an input shape (what takes the pointer) always, so the window's invisible
// parts never swallow clicks meant for the windows below, and a bounding shape (what is drawn) only where no
// compositing manager runs. There the window's transparent parts would show black, so the X server must cut
// them. Under a compositor the page's own transparency makes the cut, with the outline's rounded corners and
// shoulders, and a bounding shape must not be set: a shaped window whose web view composites through GL is
// never drawn by the compositor (the island stays invisible while the web process keeps rendering frames
// nobody sees).
#include <cairo.h>

#include "platform/linux/window.h"

namespace lumen::platform::linux_ {

std::expected<void, std::string> cut_window_region(GtkWidget* window, const Rect& visible) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return std::unexpected(std::string("Could not update the island's visible region"));
  const int scale = gtk_widget_get_scale_factor(window);
  const cairo_rectangle_int_t r{visible.x / scale, visible.y / scale, visible.width / scale,
                                visible.height / scale};
  cairo_region_t* region = cairo_region_create_rectangle(&r);
  if (region == nullptr || cairo_region_status(region) != CAIRO_STATUS_SUCCESS) {
    if (region != nullptr) cairo_region_destroy(region);
    return std::unexpected(std::string("Could not create the island's visible region"));
  }
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window)) != FALSE;
  gdk_window_shape_combine_region(gdk, composited ? nullptr : region, 0, 0);
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
  gdk_window_invalidate_rect(gdk, nullptr, TRUE);
  return {};
}

}  // namespace lumen::platform::linux_
