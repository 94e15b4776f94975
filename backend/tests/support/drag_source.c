/* Another application's window that files can be dragged from, for the end-to-end tests: `drag_source X Y PATH...`
 * shows a small window at X, Y whose whole area offers PATH... as a list of file URIs (text/uri-list), as a file
 * manager does. It prints "ready" once it is mapped, then one line when the drag ends: "dropped" when the target
 * took the files, "cancelled" when it did not, and exits. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static char **uris;
static gboolean answered;

static void data_get(GtkWidget *widget, GdkDragContext *context, GtkSelectionData *data, guint info, guint time,
                     gpointer unused) {
  gtk_selection_data_set_uris(data, uris);
}

static gboolean failed(GtkWidget *widget, GdkDragContext *context, GtkDragResult result, gpointer unused) {
  answered = TRUE;
  puts("cancelled");
  fflush(stdout);
  gtk_main_quit();
  return TRUE;
}

static void ended(GtkWidget *widget, GdkDragContext *context, gpointer unused) {
  /* drag-failed comes before drag-end when the target refused, and has already answered. */
  if (answered) return;
  puts("dropped");
  fflush(stdout);
  gtk_main_quit();
}

static gboolean mapped(GtkWidget *widget, GdkEvent *event, gpointer unused) {
  puts("ready");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fputs("usage: drag_source X Y PATH...\n", stderr);
    return 2;
  }
  uris = g_new0(char *, argc - 2);
  for (int i = 3; i < argc; i++) {
    GError *error = NULL;
    uris[i - 3] = g_filename_to_uri(argv[i], NULL, &error);
    if (uris[i - 3] == NULL) {
      fprintf(stderr, "%s\n", error->message);
      return 2;
    }
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget *area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(data_get), NULL);
  g_signal_connect(area, "drag-failed", G_CALLBACK(failed), NULL);
  g_signal_connect(area, "drag-end", G_CALLBACK(ended), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
