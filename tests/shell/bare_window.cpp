// The baseline of the window figures: a bare GTK window with a web view on an ephemeral context showing an
// empty page, and nothing else. Prints "tracker: page loaded" to stderr when the page has loaded, like the
// program does under TRACKER_REPORT_PAGE_LOAD. A close request hides the window, as the program's does.
//
//   shell_bare_window [--without-gpu]     --without-gpu: the web view composites without the GPU path

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool without_gpu = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--without-gpu") == 0) without_gpu = true;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  if (without_gpu) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 560);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::fprintf(stderr, "tracker: page loaded\n");
                       std::fflush(stderr);
                     }
                   }),
                   nullptr);
  webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
