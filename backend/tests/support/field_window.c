/* A small GTK window for the native helper's tests: a text entry and a password entry, driven by one command per
 * line on standard input, each answered by one line on standard output. It focuses itself, since the test display
 * has no window manager to do it. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

/* Shared by main, the command handler and the signal callbacks. They all run on the thread of the
   GTK main loop, so there is no lock. */
static GtkWidget *window, *entry, *password;
/* What serve hands out. Requests arrive long after the clip command has returned, so both stay
   allocated until the next clip replaces them. */
static char *clip_text;
static GdkPixbuf *clip_image;
/* NULL unless clip-on-change has armed it. */
static char *text_on_change;

/* Standard output is fully buffered when it is a pipe, so without the flush the test would wait
   for a line still held here. */
static void reply(const char *line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

/* X refuses the focus to a window that is not viewable, so the first call comes from mapped and
   not from main. */
static void focus_self(void) {
  GdkWindow *w = gtk_widget_get_window(window);
  gtk_window_present(GTK_WINDOW(window));
  XSetInputFocus(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), RevertToParent, CurrentTime);
}

/* info is the number given to the target lists in the clip command: 0 for text, 1 for the image. */
static void serve(GtkClipboard *clipboard, GtkSelectionData *data, guint info, gpointer unused) {
  if (info == 0) gtk_selection_data_set_text(data, clip_text, -1);
  else gtk_selection_data_set_pixbuf(data, clip_image);
}

/* Must not free the contents: setting the clipboard again calls this for the old contents, when
   the variables already hold the new ones. */
static void cleared(GtkClipboard *clipboard, gpointer unused) {}

/* Another program writing the clipboard right after the paste landed, inside the paste's settling time. */
static void changed(GtkEditable *editable, gpointer unused) {
  /* The set command raises this signal as well, so arm the text after set, or set will use it up. */
  if (text_on_change == NULL) return;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text_on_change, -1);
  g_free(text_on_change);
  /* Used once, so later edits leave the clipboard alone. */
  text_on_change = NULL;
}

/* Cuts the line in place at the first space: "select 2 5" becomes "select" and "2 5". Each path
   sends exactly one reply, which lets the test pair answers with commands. */
static void run(char *line) {
  char *space = strchr(line, ' ');
  char *argument = space != NULL ? space + 1 : "";
  if (space != NULL) *space = '\0';
  if (strcmp(line, "focus") == 0) {
    focus_self();
    gtk_widget_grab_focus(strcmp(argument, "password") == 0 ? password : entry);
    reply("ok");
  } else if (strcmp(line, "set") == 0) {
    gtk_entry_set_text(GTK_ENTRY(entry), argument);
    reply("ok");
  } else if (strcmp(line, "select") == 0) {
    int start = 0, end = 0;
    /* Numbers that are missing stay 0, and a negative end selects up to the end of the text. */
    sscanf(argument, "%d %d", &start, &end);
    gtk_editable_select_region(GTK_EDITABLE(entry), start, end);
    reply("ok");
  } else if (strcmp(line, "get") == 0) {
    /* The prefix keeps the answer to an empty entry from being a blank line. */
    char *text = g_strconcat("text ", gtk_entry_get_text(GTK_ENTRY(entry)), NULL);
    reply(text);
    g_free(text);
  } else if (strcmp(line, "clip") == 0) {
    /* clip PNG-PATH TEXT: text and an image on the clipboard, served the way GTK applications serve them. */
    char *rest = strchr(argument, ' ');
    /* The path ends at the first space, so it cannot contain one, while the text after it can. */
    if (rest == NULL) {
      reply("error");
      return;
    }
    *rest = '\0';
    g_clear_object(&clip_image);
    /* An unreadable image gives NULL; the text is still offered, but the reply below is "error". */
    clip_image = gdk_pixbuf_new_from_file(argument, NULL);
    g_free(clip_text);
    clip_text = g_strdup(rest + 1);
    GtkTargetList *list = gtk_target_list_new(NULL, 0);
    gtk_target_list_add_text_targets(list, 0);
    gtk_target_list_add_image_targets(list, 1, TRUE);
    int count = 0;
    GtkTargetEntry *targets = gtk_target_table_new_from_list(list, &count);
    gboolean owned = gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, count, serve,
                                                 cleared, NULL);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    reply(owned && clip_image != NULL ? "ok" : "error");
  } else if (strcmp(line, "clip-on-change") == 0) {
    g_free(text_on_change);
    text_on_change = g_strdup(argument);
    reply("ok");
  } else {
    reply("error");
  }
}

static gboolean command(GIOChannel *channel, GIOCondition condition, gpointer unused) {
  gchar *line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  /* The test closing its end of the pipe ends the program, so the window does not outlive it. */
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (line != NULL) {
    /* Removes the line break and also trailing spaces, so a set argument cannot end in one. */
    g_strchomp(line);
    run(line);
    g_free(line);
  }
  return TRUE;
}

/* Sends the ready line with the window's X id, unprompted and once only: the property changes with
   each gain or loss of focus, and a second line would be taken for the answer to a command. */
static void active(GObject *object, GParamSpec *spec, gpointer unused) {
  static gboolean announced = FALSE;
  if (announced || !gtk_window_is_active(GTK_WINDOW(window))) return;
  announced = TRUE;
  char line[64];
  snprintf(line, sizeof line, "ready %lu", (unsigned long)GDK_WINDOW_XID(gtk_widget_get_window(window)));
  reply(line);
}

static gboolean mapped(GtkWidget *widget, GdkEvent *event, gpointer unused) {
  focus_self();
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Field window");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  entry = gtk_entry_new();
  password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), NULL);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(active), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, command, NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
