/* The engine's floor for the start-up benchmark: one GTK window holding one WebKitGTK web view that shows a tiny
 * inline page and sets the same "home drawn" mark as Lumen's page, nothing else. It is configured the way Lumen
 * configures its view where that changes the engine's own cost (an ephemeral context, an undecorated RGBA window of
 * the island window's fixed 760 x 650, software rendering without a compositing manager), so the two differ only
 * by what Lumen adds.
 *
 * Usage: lumen_minimal_webview [--automation] [--data-dir DIR]   (the folder is only a tag the benchmark finds the
 * process by; WebKitWebDriver starts the program with --automation) */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title>"
    "<style>html,body{margin:0;background:transparent}"
    "div{width:600px;height:320px;margin:0 auto;background:#000;color:#fff;font:13px sans-serif}</style>"
    "</head><body><div>home</div><script>"
    "requestAnimationFrame(() => setTimeout(() => performance.mark('lumen-home-drawn'), 0));"
    "</script></body></html>";

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer view) {
  (void)session;
  return WEBKIT_WEB_VIEW(view);
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer view) {
  (void)context;
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

int main(int argc, char** argv) {
  gboolean automation = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--automation") == 0) automation = TRUE;
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 650);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (rgba != NULL) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new();
  if (!gdk_screen_is_composited(screen)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "is-controlled-by-automation", automation, NULL));
  g_object_unref(settings);
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
