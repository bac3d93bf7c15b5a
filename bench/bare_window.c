/* The reference for start-up figures: a bare GTK window with a WebKitGTK view that loads a
 * one-line page. Prints one JSON line with the page's own clock readings once it has painted,
 * then stays up until it is ended, so that its idle memory can be read. */
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char* kProbe =
    "JSON.stringify({timeOrigin: performance.timeOrigin,"
    " loadEnd: performance.timing.loadEventEnd,"
    " fcp: (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime ?? null})";

static void on_probe(GObject* view, GAsyncResult* result, gpointer data);

static gboolean probe(gpointer view) {
  webkit_web_view_evaluate_javascript(view, kProbe, -1, NULL, NULL, NULL, on_probe, NULL);
  return G_SOURCE_REMOVE;
}

static void on_probe(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  char* text = value ? jsc_value_to_string(value) : NULL;
  /* Until the paint entry exists, ask again shortly. */
  if (!text || g_strstr_len(text, -1, "\"fcp\":null") || g_strstr_len(text, -1, "\"loadEnd\":0")) {
    g_timeout_add(10, probe, view);
  } else {
    printf("%s\n", text);
    fflush(stdout);
  }
  g_free(text);
  if (value) g_object_unref(value);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) probe(view);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>Hello</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
