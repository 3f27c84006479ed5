// Reference for the console's start-up benchmark: a plain GTK window with a
// WebKit web view of the same size, started the same way, whose page's first
// script writes its wall-clock time (ms) into $ZUB_STARTUP_PROBE.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The script sits in the head, so it runs while the page is being parsed, before the body exists.
// The handler name `probe` must equal the one registered in on_activate.
const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Plain</title>"
    "<script>window.webkit.messageHandlers.probe.postMessage(String(Date.now()));</script>"
    "</head><body><div id=root>plain</div></body></html>";

// Writes the posted time as one line, replacing the file's earlier content. Without the
// environment variable nothing is recorded and the window still works.
void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const char* file = std::getenv("ZUB_STARTUP_PROBE");
  if (file == nullptr) return;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (FILE* f = std::fopen(file, "w")) {
    std::fprintf(f, "%s\n", text);
    std::fclose(f);
  }
  // jsc_value_to_string returns a new string that the caller must free.
  g_free(text);
}

void on_activate(GtkApplication* app, gpointer) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "probe");
  // The signal's detail after `::` selects the handler by name. It is connected before the page
  // loads, so the script's only message finds a listener.
  g_signal_connect(ucm, "script-message-received::probe", G_CALLBACK(on_probe), nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  // The view holds its own reference to the manager, so the creator's can go.
  g_object_unref(ucm);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Plain WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "file:///");
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  // Non-unique, so each start activates in its own process instead of handing over to an instance
  // already running.
  GtkApplication* app = gtk_application_new("org.example.PlainWebView", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
