// Reading another application's focused field through AT-SPI. The helper lives for one request, so it never
// sees focus events: it finds the focused element by walking the active top-level windows of the application
// in front.
#include "common/json.h"
#include "common/utf16.h"

#include <atspi/atspi.h>

#include "native/linux/atspi_field.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

namespace lumen::native::helper {
namespace {

const std::string kNoField = "No accessible field";

// Big trees (office documents, browsers) must not turn one snapshot into thousands of bus calls.
constexpr int kMaxVisited = 4000;

template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct StateSet {
  Ref<AtspiStateSet> set;
  bool has(AtspiStateType state) const { return set && atspi_state_set_contains(set.get(), state); }
};

StateSet states_of(AtspiAccessible* accessible) {
  return {Ref<AtspiStateSet>(atspi_accessible_get_state_set(accessible))};
}

// libdbus would otherwise start a session bus of its own (autolaunch) on a desktop that has none; without a
// bus there is nothing accessible to read anyway.
bool accessibility_bus_reachable(Display* display) {
  if (Atom atom = XInternAtom(display, "AT_SPI_BUS", True); atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      XFree(data);
      if (count > 0) return true;
    }
  }
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

bool start_atspi(Display* display) {
  static int started = -1;
  if (started < 0) {
    started = 0;
    if (accessibility_bus_reachable(display) && atspi_get_a11y_bus() != nullptr) {
      const int init = atspi_init();
      started = init == 0 || init == 1 ? 1 : 0;
      // A hung application must not hold the snapshot for the library's default of many seconds.
      if (started) atspi_set_timeout(1500, 15000);
    }
  }
  return started == 1;
}

Ref<AtspiAccessible> child_at(AtspiAccessible* parent, int index) {
  GError* error = nullptr;
  Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, index, &error));
  g_clear_error(&error);
  return child;
}

int child_count(AtspiAccessible* parent) {
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(parent, &error);
  g_clear_error(&error);
  return error == nullptr ? std::max(count, 0) : 0;
}

// Depth first through what is on the screen; containers that manage their descendants (long lists, tables)
// hold no text field worth pasting into and can be huge.
Ref<AtspiAccessible> find_focused(AtspiAccessible* node, int& visited) {
  if (++visited > kMaxVisited) return nullptr;
  StateSet states = states_of(node);
  if (states.has(ATSPI_STATE_FOCUSED))
    return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
  if (!states.has(ATSPI_STATE_SHOWING) || states.has(ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
  const int count = child_count(node);
  for (int i = 0; i < count; ++i) {
    auto child = child_at(node, i);
    if (!child) continue;
    if (auto found = find_focused(child.get(), visited)) return found;
  }
  return nullptr;
}

// The focused element inside the active top-level windows of the applications that pass `wanted`.
template <typename Filter>
Ref<AtspiAccessible> focused_element(Filter wanted) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  int visited = 0;
  const int apps = child_count(desktop.get());
  for (int a = 0; a < apps; ++a) {
    auto app = child_at(desktop.get(), a);
    if (!app) continue;
    GError* error = nullptr;
    const int pid = static_cast<int>(atspi_accessible_get_process_id(app.get(), &error));
    g_clear_error(&error);
    if (!wanted(pid)) continue;
    const int windows = child_count(app.get());
    for (int w = 0; w < windows; ++w) {
      auto window = child_at(app.get(), w);
      if (!window || !states_of(window.get()).has(ATSPI_STATE_ACTIVE)) continue;
      if (auto found = find_focused(window.get(), visited)) return found;
    }
  }
  return nullptr;
}

std::string text_between(AtspiText* text, int start, int end) {
  GError* error = nullptr;
  gchar* part = atspi_text_get_text(text, start, end, &error);
  g_clear_error(&error);
  std::string out = part != nullptr ? part : "";
  g_free(part);
  return out;
}

bool belongs_to_this_program(int pid) {
  // The web view's own processes are children of the program.
  for (int hop = 0; hop < 2 && pid > 1; ++hop, pid = parent_pid(pid)) {
    const std::string name = process_name(pid);
    if (name == "lumen" || name == "Lumen") return true;
  }
  return false;
}

FieldSnapshot blocked(int64_t hwnd, std::string name) {
  FieldSnapshot field;
  field.hwnd = hwnd;
  field.blocked = true;
  field.name = std::move(name);
  return field;
}

}  // namespace

bool is_blocked_program(const std::string& name) {
  static const std::regex kBlocked(
      "^(gnome-terminal|gnome-terminal-server|gnome-terminal-|kgx|gnome-console|konsole|yakuake|xterm|uxterm|"
      "lxterm|rxvt|urxvt|rxvt-unicode|st|kitty|alacritty|foot|footclient|wezterm|wezterm-gui|terminator|"
      "tilix|"
      "guake|tilda|sakura|terminology|xfce4-terminal|mate-terminal|lxterminal|qterminal|deepin-terminal|"
      "cool-retro-term|eterm|aterm|blackbox|ptyxis|bash|sh|dash|zsh|fish|ksh|mksh|tcsh|csh|nu|lumen|lumen-"
      "native)$",
      std::regex::icase | std::regex::optimize);
  return std::regex_match(name, kBlocked);
}

std::expected<FieldSnapshot, std::string> take_snapshot(Display* display) {
  const Window front = front_window(display);
  const int front_pid = window_pid(display, front);
  const int64_t hwnd = static_cast<int64_t>(front);
  if (front_pid > 0) {
    std::string name = process_name(front_pid);
    // A terminal exposes no field worth reading, and often nothing accessible at all: decide by its window.
    if (is_blocked_program(name) || belongs_to_this_program(front_pid)) return blocked(hwnd, std::move(name));
  }
  if (!start_atspi(display)) return std::unexpected(kNoField);

  Ref<AtspiAccessible> element;
  if (front_pid > 0) element = focused_element([&](int pid) { return pid == front_pid; });
  // Toolkits that read out a window from another process (embedded views) have no matching process id.
  if (!element) element = focused_element([](int) { return true; });
  if (!element) return std::unexpected(kNoField);

  GError* error = nullptr;
  const int pid = static_cast<int>(atspi_accessible_get_process_id(element.get(), &error));
  g_clear_error(&error);
  std::string name = process_name(pid);
  const AtspiRole role = atspi_accessible_get_role(element.get(), &error);
  g_clear_error(&error);
  if (role == ATSPI_ROLE_PASSWORD_TEXT || role == ATSPI_ROLE_TERMINAL || is_blocked_program(name) ||
      belongs_to_this_program(pid)) {
    return blocked(hwnd, std::move(name));
  }

  FieldSnapshot field;
  field.hwnd = hwnd;
  field.pid = pid;
  field.name = std::move(name);
  // The bus connection and object path name one element for as long as it lives, as a runtime id does.
  const AtspiObject& object = element->parent;
  field.runtime =
      std::string(object.app != nullptr && object.app->bus_name != nullptr ? object.app->bus_name : "") +
      (object.path != nullptr ? object.path : "");
  if (Ref<AtspiText> text{atspi_accessible_get_text_iface(element.get())}) {
    const int count = atspi_text_get_character_count(text.get(), &error);
    g_clear_error(&error);
    if (count > 0) field.value = text_between(text.get(), 0, std::min(count, kTextLimit));
    if (atspi_text_get_n_selections(text.get(), &error) > 0) {
      g_clear_error(&error);
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
      g_clear_error(&error);
      if (range != nullptr) {
        if (range->end_offset > range->start_offset) {
          field.selection = text_between(text.get(), range->start_offset,
                                         std::min(range->end_offset, range->start_offset + kTextLimit));
        }
        g_free(range);
      }
    }
    g_clear_error(&error);
  }
  field.editable = states_of(element.get()).has(ATSPI_STATE_EDITABLE);
  return field;
}

std::string snapshot_json(const FieldSnapshot& field) {
  if (field.blocked) {
    return "{\"blocked\":true,\"editable\":false,\"hwnd\":" + std::to_string(field.hwnd) +
           ",\"name\":" + common::quote(common::to_valid_utf8(field.name)) + "}";
  }
  return "{\"blocked\":false,\"editable\":" + std::string(field.editable ? "true" : "false") +
         ",\"hwnd\":" + std::to_string(field.hwnd) +
         ",\"name\":" + common::quote(common::to_valid_utf8(field.name)) +
         ",\"pid\":" + std::to_string(field.pid) + ",\"runtime\":" + common::quote(field.runtime) +
         ",\"selection\":" + common::quote(field.selection) + ",\"value\":" + common::quote(field.value) +
         "}";
}

}  // namespace lumen::native::helper
