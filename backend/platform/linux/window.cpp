#include "platform/linux/window.h"
#include "platform/linux/ui_thread.h"

#include <cstring>

namespace lumen::platform::linux_ {
namespace {

constexpr const char* kOrigin = "lumen://localhost/";

bool is_app_address(const char* uri) {
  return uri != nullptr && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0;
}

// Without a compositing manager (Xvfb, bare window managers) the GPU path of a window with an RGBA visual
// never reaches the screen: the page renders but the window stays black, so the software path draws there and
// the bounding shape cuts the outline. Under a compositor only the GPU path gives the window its alpha (the
// software path paints the transparent outline black).
void use_compositor(WebKitSettings* settings, bool composited) {
  webkit_settings_set_hardware_acceleration_policy(settings, composited
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace

MainWindow::MainWindow(WebKitWebContext* context, WebKitUserContentManager* content,
                       const WindowOptions& options) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.devtools);
  // Developers see the page's console on standard output; the program itself keeps no log.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  use_compositor(settings, gdk_screen_is_composited(gdk_screen_get_default()) != FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Held until the window takes it.
  g_object_ref_sink(view_);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

void MainWindow::open(GtkApplication* app) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, "Lumen");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_resizable(window_, FALSE);
  // Shown without taking the keyboard from the program the student is in; focusable later so the composer can
  // receive typing.
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_default_size(window_, kMinWindowWidth, kMinWindowHeight);
  gtk_widget_set_size_request(GTK_WIDGET(window_), kMinWindowWidth, kMinWindowHeight);

  // Transparent: an RGBA visual where the screen has one, and nothing painted behind the page.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_unref(view_);  // the window holds it now
  // A compositor started or ended while Lumen runs (a desktop's effects switched, a session's compositor
  // restarted) changes which path draws and which shape cuts.
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  screen_ = screen;
  composited_handler_ =
      g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  if (composited_handler_ != 0) g_signal_handler_disconnect(screen_, composited_handler_);
  if (window_ == nullptr && view_ != nullptr) g_object_unref(view_);  // never opened
}

void MainWindow::on_composited_changed(GdkScreen* screen, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  use_compositor(webkit_web_view_get_settings(self->view_), gdk_screen_is_composited(screen) != FALSE);
  if (self->region_) (void)cut_window_region(GTK_WIDGET(self->window_), *self->region_);
}

void MainWindow::load_page() {
  webkit_web_view_load_uri(view_, "lumen://localhost/lumen.html");
}

// The page never navigates: only its own origin loads, new windows are refused, and links leave through
// `open_link`.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_app_address(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

std::expected<void, std::string> MainWindow::set_frame(const Rect& frame) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  const int width = frame.width / scale;
  const int height = frame.height / scale;
  if (width <= 0 || height <= 0) return std::unexpected(std::string("The window cannot be made that small."));
  frame_ = frame;
  settled_ = false;
  corrections_ = 0;
  // A window that is not resizable takes its size from its size request; moving never activates it.
  gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
  gtk_window_resize(window_, width, height);
  gtk_window_move(window_, frame.x / scale, frame.y / scale);
  return {};
}

std::expected<void, std::string> MainWindow::set_visible_region(const Rect& visible) {
  auto cut = cut_window_region(GTK_WIDGET(window_), visible);
  if (cut) region_ = visible;
  return cut;
}

std::expected<Rect, std::string> MainWindow::frame() {
  if (!g_main_context_is_owner(g_main_context_default()))
    return run_on_ui_and_wait([this] { return frame(); });
  // While a move is on its way (the X server or the window manager has not reported it back yet) the frame
  // last given is the one the window is getting; otherwise the window's own position, wherever a window
  // manager put it.
  if (frame_ && !settled_) return *frame_;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  return Rect{x * scale, y * scale, width * scale, height * scale};
}

// A window manager places a window that is mapped again as it likes and may move it at any time; the island's
// place is the frame it was given, so every such move is undone. A window manager that keeps refusing gets a
// few tries, then the window stays where it is put and `frame` answers that.
gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (!self->frame_) return FALSE;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  const Rect& wanted = *self->frame_;
  if (event->x * scale == wanted.x && event->y * scale == wanted.y) {
    self->settled_ = true;
    self->corrections_ = 0;
    return FALSE;
  }
  constexpr int kMaxCorrections = 3;
  if (self->corrections_ >= kMaxCorrections || !gtk_widget_get_mapped(GTK_WIDGET(self->window_))) {
    self->settled_ = self->corrections_ >= kMaxCorrections;
    return FALSE;
  }
  ++self->corrections_;
  self->settled_ = false;
  gtk_window_move(self->window_, wanted.x / scale, wanted.y / scale);
  return FALSE;
}

// Asked for again before mapping, so the window manager gets the position with the map request instead of
// choosing one.
void MainWindow::map_at_frame() {
  if (frame_) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    settled_ = false;
    corrections_ = 0;
    gtk_window_move(window_, frame_->x / scale, frame_->y / scale);
  }
  gtk_widget_show(GTK_WIDGET(window_));
}

void MainWindow::show_and_focus() {
  if (!g_main_context_is_owner(g_main_context_default()))
    return run_on_ui_and_wait([this] { show_and_focus(); });
  map_at_frame();
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void MainWindow::hide() {
  if (!g_main_context_is_owner(g_main_context_default())) return run_on_ui_and_wait([this] { hide(); });
  gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::show() {
  if (!g_main_context_is_owner(g_main_context_default())) return run_on_ui_and_wait([this] { show(); });
  map_at_frame();
}

// Drag signals are watched, not handled: each handler returns FALSE so the web view still gets the drag (the
// page sees its own DOM events). Dropped paths reach the backend through the drop callback.
gboolean MainWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (!self->dragging_) {
    self->dragging_ = true;
    self->dropping_ = false;
    self->dropped_ = false;
    self->drag_paths_.reset();
    if (self->drag_handler_) self->drag_handler_("enter", {});
  }
  if (self->drag_handler_) self->drag_handler_("over", {});
  return FALSE;
}

void MainWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // GTK sends a leave just before every drop; only a leave without a drop is the pointer going away.
  self->dragging_ = false;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* me = static_cast<MainWindow*>(p);
        if (!me->dropped_ && !me->dragging_ && me->drag_handler_) me->drag_handler_("leave", {});
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean MainWindow::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->dropping_ = true;
  self->dropped_ = true;
  if (self->drag_paths_) self->deliver_drop();
  return FALSE;
}

void MainWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                              gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  self->drag_paths_ = std::move(paths);
  if (self->dropping_) self->deliver_drop();
}

void MainWindow::deliver_drop() {
  std::vector<std::string> paths = drag_paths_ ? std::move(*drag_paths_) : std::vector<std::string>{};
  drag_paths_.reset();
  dropping_ = false;
  dragging_ = false;
  if (drag_handler_) drag_handler_("drop", std::move(paths));
}

}  // namespace lumen::platform::linux_
