// Screenshots on X11: the rectangle the backend gives (the island's display), the primary screen, or with page
// context the window the student was last working in, brought to the front first.
// Before Xlib, whose macros (Bool, Status, None) would break the JSON headers.
#include "common/base64.h"
#include "native/linux/helper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>


namespace lumen::native::helper {
namespace {

int g_x_errors = 0;  // counted, not fatal: a window can vanish between two calls

int count_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

struct Area {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

Window top_level_of(Display* display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  while (window != 0 && XQueryTree(display, window, &root, &parent, &children, &count)) {
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
  return window;
}

// The window in front: the window manager's active window when there is one, else the top-level window that holds
// the input focus (a bare X server has no window manager).
Window front_window(Display* display) {
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      Window w = count == 1 && format == 32 ? static_cast<Window>(*reinterpret_cast<unsigned long*>(data)) : 0;
      XFree(data);
      if (w != 0) return w;
    } else if (data != nullptr) {
      XFree(data);
    }
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return top_level_of(display, focus);
}

std::expected<void, std::string> focus_target(Display* display, int64_t handle) {
  if (handle == 0) return std::unexpected(std::string("Open a document first"));
  const Window window = static_cast<Window>(handle);
  g_x_errors = 0;
  // Ask the window manager as a pager would, and raise and focus it ourselves for a desktop without one.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the request is the user's own
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  if (g_x_errors != 0) return std::unexpected(std::string("Windows did not allow focus restoration"));
  std::this_thread::sleep_for(std::chrono::milliseconds(180));
  if (front_window(display) != window) return std::unexpected(std::string("Destination changed"));
  return {};
}

std::expected<Area, std::string> window_area(Display* display, int64_t handle) {
  XWindowAttributes attributes{};
  g_x_errors = 0;
  Window child = 0;
  int x = 0, y = 0;
  if (!XGetWindowAttributes(display, static_cast<Window>(handle), &attributes) ||
      !XTranslateCoordinates(display, static_cast<Window>(handle), DefaultRootWindow(display), 0, 0, &x, &y, &child) ||
      g_x_errors != 0) {
    return std::unexpected(std::string("Cannot capture window"));
  }
  return Area{x, y, attributes.width, attributes.height};
}

int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++shift;
  return shift;
}

// The area as RGB rows; parts outside the screen stay black, as a copy from off the screen does on other systems.
std::expected<std::string, std::string> copy_area(Display* display, const Area& area) {
  const int64_t screen_w = DisplayWidth(display, DefaultScreen(display));
  const int64_t screen_h = DisplayHeight(display, DefaultScreen(display));
  if (area.width > 32768 || area.height > 32768) return std::unexpected(std::string("No visible capture area"));
  const size_t stride = static_cast<size_t>(area.width) * 3;
  std::vector<uint8_t> pixels(stride * static_cast<size_t>(area.height), 0);
  const int64_t left = std::max<int64_t>(area.x, 0), top = std::max<int64_t>(area.y, 0);
  const int64_t right = std::min(area.x + area.width, screen_w), bottom = std::min(area.y + area.height, screen_h);
  if (right > left && bottom > top) {
    g_x_errors = 0;
    XImage* image = XGetImage(display, DefaultRootWindow(display), static_cast<int>(left), static_cast<int>(top),
                              static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top), AllPlanes,
                              ZPixmap);
    if (image == nullptr) return std::unexpected(std::string("The screen could not be copied"));
    const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
    const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                      image->blue_mask == 0xFF;
    for (int64_t row = 0; row < bottom - top; ++row) {
      uint8_t* out = pixels.data() + static_cast<size_t>(row + top - area.y) * stride +
                     static_cast<size_t>(left - area.x) * 3;
      for (int64_t col = 0; col < right - left; ++col, out += 3) {
        unsigned long p = fast ? reinterpret_cast<const uint32_t*>(image->data + row * image->bytes_per_line)[col]
                               : XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        out[0] = static_cast<uint8_t>((p & image->red_mask) >> rs);
        out[1] = static_cast<uint8_t>((p & image->green_mask) >> gs);
        out[2] = static_cast<uint8_t>((p & image->blue_mask) >> bs);
      }
    }
    XDestroyImage(image);
  }
  return encode_png(pixels.data(), static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height), stride,
                    false);
}

int64_t integer(const common::JsonValue& object, std::string_view name) {
  const auto* v = common::find_member(object, name);
  return v != nullptr && v->IsInt64() ? v->GetInt64() : 0;
}

}  // namespace

Outcome capture(const common::JsonValue& request) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::unexpected(std::string("No X display is available"));
  XSetErrorHandler(count_error);
  const auto* context = common::find_member(request, "context");
  const bool with_context = context != nullptr && context->IsBool() && context->GetBool();
  const int64_t handle = integer(request, "hwnd");
  Area area;
  if (with_context) {
    if (auto focused = focus_target(display.get(), handle); !focused) return std::unexpected(focused.error());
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
  // Reading the focused field of another application arrives with the text-field support; until then the
  // screenshot comes without a target.
  return "{\"data\":\"" + common::base64_encode(*png) + "\",\"mime\":\"image/png\",\"name\":\"Screenshot.png\",\"target\":null}";
}

}  // namespace lumen::native::helper
