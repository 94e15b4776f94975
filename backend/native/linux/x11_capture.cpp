// Screenshots on X11: the rectangle the backend gives (the island's display), the primary screen, or with
// page context the window the student was last working in, brought to the front first. Before Xlib, whose
// macros (Bool, Status, None) would break the JSON headers.
#include "common/base64.h"
#include "native/linux/atspi_field.h"
#include "native/linux/helper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace lumen::native::helper {
namespace {

struct Area {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

std::expected<Area, std::string> window_area(Display* display, int64_t handle) {
  XWindowAttributes attributes{};
  reset_x_errors();
  Window child = 0;
  int x = 0, y = 0;
  if (!XGetWindowAttributes(display, static_cast<Window>(handle), &attributes) ||
      !XTranslateCoordinates(display, static_cast<Window>(handle), DefaultRootWindow(display), 0, 0, &x, &y,
                             &child) ||
      x_error_count() != 0) {
    return std::unexpected(std::string("Cannot capture window"));
  }
  return Area{x, y, attributes.width, attributes.height};
}

int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++shift;
  return shift;
}

// The area as RGB rows; parts outside the screen stay black, as a copy from off the screen does on other
// systems.
std::expected<std::string, std::string> copy_area(Display* display, const Area& area) {
  const int64_t screen_w = DisplayWidth(display, DefaultScreen(display));
  const int64_t screen_h = DisplayHeight(display, DefaultScreen(display));
  if (area.width > 32768 || area.height > 32768)
    return std::unexpected(std::string("No visible capture area"));
  const size_t stride = static_cast<size_t>(area.width) * 3;
  std::vector<uint8_t> pixels(stride * static_cast<size_t>(area.height), 0);
  const int64_t left = std::max<int64_t>(area.x, 0), top = std::max<int64_t>(area.y, 0);
  const int64_t right = std::min(area.x + area.width, screen_w),
                bottom = std::min(area.y + area.height, screen_h);
  if (right > left && bottom > top) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), static_cast<int>(left),
                              static_cast<int>(top), static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr) return std::unexpected(std::string("The screen could not be copied"));
    const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
              bs = shift_of(image->blue_mask);
    const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    for (int64_t row = 0; row < bottom - top; ++row) {
      uint8_t* out = pixels.data() + static_cast<size_t>(row + top - area.y) * stride +
                     static_cast<size_t>(left - area.x) * 3;
      for (int64_t col = 0; col < right - left; ++col, out += 3) {
        unsigned long p =
            fast ? reinterpret_cast<const uint32_t*>(image->data + row * image->bytes_per_line)[col]
                 : XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        out[0] = static_cast<uint8_t>((p & image->red_mask) >> rs);
        out[1] = static_cast<uint8_t>((p & image->green_mask) >> gs);
        out[2] = static_cast<uint8_t>((p & image->blue_mask) >> bs);
      }
    }
    XDestroyImage(image);
  }
  return encode_png(pixels.data(), static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height),
                    stride, false);
}

// In a Wayland session Lumen's X display is XWayland's, which holds only the X11 programs' windows: a copy of
// the screen fails, or shows the Wayland programs' windows black. The student is told instead of getting
// either.
bool in_wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (wayland != nullptr && *wayland != '\0') ||
         (session != nullptr && std::string_view(session) == "wayland");
}

constexpr std::string_view kNoWaylandScreenshots =
    "Screenshots do not work in a Wayland session, where Lumen cannot see the other programs' windows: take "
    "one with your desktop's screenshot tool and attach the file.";

int64_t integer(const common::JsonValue& object, std::string_view name) {
  const auto* v = common::find_member(object, name);
  return v != nullptr && v->IsInt64() ? v->GetInt64() : 0;
}

}  // namespace

Outcome capture(const common::JsonValue& request) {
  if (in_wayland_session()) return std::unexpected(std::string(kNoWaylandScreenshots));
  DisplayPtr display = open_display();
  if (!display) return std::unexpected(std::string("No X display is available"));
  const auto* context = common::find_member(request, "context");
  const bool with_context = context != nullptr && context->IsBool() && context->GetBool();
  const int64_t handle = integer(request, "hwnd");
  Area area;
  std::string target = "null";
  if (with_context) {
    if (auto focused = focus_target(display.get(), handle); !focused) return std::unexpected(focused.error());
    // A window without a readable field is still captured, with no target.
    if (auto field = take_snapshot(display.get())) target = snapshot_json(*field);
    auto window = window_area(display.get(), handle);
    if (!window) return std::unexpected(window.error());
    area = *window;
  } else if (const auto* rect = common::find_member(request, "rect"); rect != nullptr && rect->IsObject()) {
    area = {integer(*rect, "x"), integer(*rect, "y"), integer(*rect, "width"), integer(*rect, "height")};
  } else {
    area = {0, 0, DisplayWidth(display.get(), DefaultScreen(display.get())),
            DisplayHeight(display.get(), DefaultScreen(display.get()))};
  }
  if (area.width <= 0 || area.height <= 0) return std::unexpected(std::string("No visible capture area"));
  auto png = copy_area(display.get(), area);
  if (!png) return std::unexpected(png.error());
  return "{\"data\":\"" + common::base64_encode(*png) +
         "\",\"mime\":\"image/png\",\"name\":\"Screenshot.png\",\"target\":" + target + "}";
}

}  // namespace lumen::native::helper
