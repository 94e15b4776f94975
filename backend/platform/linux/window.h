// The one window `main`: a borderless, transparent, always-on-top GTK window holding the web view. Placement
// decisions are made by the portable island code; this only performs them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace lumen::platform::linux_ {

struct WindowOptions {
  bool automation = false;  // the view is handed to a WebDriver session
  bool devtools = false;    // the web inspector and its context-menu entry
};

class MainWindow : public Window {
 public:
  // Makes the web view only, so the page can start loading (and the web engine's processes start) while the
  // rest of start-up runs; `open` then puts it into the application's window. Needs GTK started.
  MainWindow(WebKitWebContext* context, WebKitUserContentManager* content, const WindowOptions& options);
  ~MainWindow() override;

  // Creates the window around the view and shows it.
  void open(GtkApplication* app);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  void load_page();

  // Drag-and-drop over the web view: "enter", "over", "leave", and "drop" with the dropped files' paths.
  void on_drag(std::function<void(const std::string& type, std::vector<std::string> paths)> handler) {
    drag_handler_ = std::move(handler);
  }

  std::expected<void, std::string> set_frame(const Rect& frame) override;
  std::expected<void, std::string> set_visible_region(const Rect& visible) override;
  std::expected<Rect, std::string> frame() override;
  void show_and_focus() override;
  void hide() override;
  void show() override;

 private:
  static void on_composited_changed(GdkScreen*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  void map_at_frame();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer);
  void deliver_drop();

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<Rect> frame_;  // the last frame given, in physical pixels
  bool settled_ = false;       // the window reported a position after the last move asked of it
  int corrections_ = 0;        // moves undone since the window last stood at frame_
  std::optional<Rect> region_;
  GdkScreen* screen_ = nullptr;
  gulong composited_handler_ = 0;
  std::function<void(const std::string&, std::vector<std::string>)> drag_handler_;
  bool dragging_ = false;
  bool dropping_ = false;  // dropped, waiting for the data
  bool dropped_ = false;   // this drag ended in a drop
  std::optional<std::vector<std::string>> drag_paths_;
};

// Cuts what the window draws and what takes the pointer to `visible` (window coordinates, physical pixels).
std::expected<void, std::string> cut_window_region(GtkWidget* window, const Rect& visible);

}  // namespace lumen::platform::linux_
