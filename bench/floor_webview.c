/* The floor of this toolkit: one GTK 3 window holding one WebKitGTK 4.1 web
 * view on one page, and nothing else. The start-up, memory and watch CPU
 * benchmarks measure the windowed program against it.
 *
 *   floor_webview URL
 *   floor_webview        the main loop alone, with no window (the floor of a
 *                        tray program running hidden)
 *
 * The window has the main window's default size, so both lay out and paint
 * the same area. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "floor_webview: cannot open the display\n");
    return 1;
  }
  if (argc > 2) {
    fprintf(stderr, "usage: floor_webview [URL]\n");
    return 2;
  }
  if (argc == 1) {
    gtk_main();
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
