/*
 * Builds a top-level GTK window around a web view and keeps a shared WindowHandle::State in step
 * with it. make_window sets size hints, icons and background, then hangs one heap WindowBinding on
 * the widget, which every signal handler receives. The handlers update visible and minimised, and
 * on destroy they clear window and view before the destroyed hook runs. WindowHandle methods queue
 * their work with invoke_on_main and first check state->window, so a call that runs after the
 * window is gone does nothing.
 */
#include "shell/window.h"

#include <gdk/gdkx.h>

#include <cstdio>

#include "shell/glib_ptr.h"
#include "shell/main_thread.h"

namespace tracker::shell {

namespace {

// Holds a strong reference to the state, so the state outlives every handler call even when no
// handle refers to it any more.
struct WindowBinding {
  std::shared_ptr<WindowHandle::State> state;
  WindowEvents events;
};

// Either hook may be unset; with no event hook the event stays as constructed and nothing can
// refuse it.
void send(WindowBinding* binding, WindowEvent& event) {
  if (binding->events.event) binding->events.event(event);
}

// Returns TRUE on both paths, so GTK's default handler never runs; the window is destroyed here
// only when the hook did not set close_refused.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* binding = static_cast<WindowBinding*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested, binding->state->label};
  send(binding, event);
  if (event.close_refused) return TRUE;
  gtk_widget_destroy(widget);
  return TRUE;
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* binding = static_cast<WindowBinding*>(data);
  GtkWindow* window = GTK_WINDOW(object);
  const bool active = gtk_window_is_active(window);
  // Becoming active clears any urgency hint that request_attention set.
  if (active) gtk_window_set_urgency_hint(window, FALSE);
  WindowEvent event{active ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused,
                    binding->state->label};
  send(binding, event);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<WindowBinding*>(data)->state->minimised =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // FALSE lets other handlers and GTK's default handling still see the state change.
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) {
  static_cast<WindowBinding*>(data)->state->visible = true;
}
void on_unmap(GtkWidget*, gpointer data) {
  static_cast<WindowBinding*>(data)->state->visible = false;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* binding = static_cast<WindowBinding*>(data);
  // With window cleared first, any WindowHandle call still queued returns early instead of
  // touching a destroyed widget; the destroyed hook already sees the cleared state.
  binding->state->window = nullptr;
  binding->state->view = nullptr;
  binding->state->visible = false;
  if (binding->events.destroyed) binding->events.destroyed(binding->state);
}

GdkPixbuf* pixbuf_from_icon(const IconImage& icon) {
  // Expects tightly packed 8-bit RGBA, four bytes a pixel and rows width*4 apart: a 16x16 icon
  // needs at least 1024 bytes. A zero-sized or short image gives null and is skipped.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{4} * icon.width * icon.height) {
    return nullptr;
  }
  // g_bytes_new copies the pixels; the pixbuf keeps its own reference, and this one is dropped on
  // return.
  const BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                   static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
}

// Every size the configuration has, so that the window manager and the task bar pick theirs.
void set_window_icons(GtkWindow* window, const ShellConfig& config) {
  GList* list = nullptr;
  for (const IconImage& image : config.window_icons) {
    if (GdkPixbuf* icon = pixbuf_from_icon(image)) list = g_list_append(list, icon);
  }
  // The default icon counts only when none of the configured images converted.
  if (list == nullptr && config.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_icon(*config.default_window_icon)) list = g_list_append(list, icon);
  }
  if (list != nullptr) gtk_window_set_icon_list(window, list);
  // The window keeps its own references, so the list and each pixbuf's reference are released on
  // both paths; a null list frees nothing.
  g_list_free_full(list, g_object_unref);
}

// The window and the web view both, so that neither the toolkit's grey nor the web view's white shows before
// the page has painted its first frame.
void paint_background(GtkWindow* window, WebKitWebView* view, std::uint32_t rgb) {
  // 0x1e90ff, for example, gives red 30/255, green 144/255, blue 255/255, fully opaque; bits above
  // the low 24 are ignored.
  const GdkRGBA colour{static_cast<double>((rgb >> 16) & 0xff) / 255.0,
                       static_cast<double>((rgb >> 8) & 0xff) / 255.0,
                       static_cast<double>(rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &colour);
  char css[64];
  // The mask keeps the value to six hex digits, so the rule always fits in the 64-byte buffer.
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb & 0xffffffu);
  const ObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  // A provider whose CSS fails to load is dropped; otherwise the style context holds it past this
  // scope.
  if (gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace

void make_window(const WindowSpec& spec, const ShellConfig& config, WebKitWebView* view,
                 const std::shared_ptr<WindowHandle::State>& state, WindowEvents events) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, spec.focus);
  gtk_window_set_position(window, spec.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  GdkGeometry geometry{};
  int hints = 0;
  // Either minimum enables the hint; a missing side is 0.
  if (spec.min_width || spec.min_height) {
    geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
    geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    // A missing side becomes G_MAXSHORT, so a maximum width alone does not pin the height.
    geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  set_window_icons(window, config);
  if (spec.background) paint_background(window, view, *spec.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Freed by the destroy-notify attached below, when the widget is finalised.
  auto* binding = new WindowBinding{state, std::move(events)};  // lives as long as the window
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), binding);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), binding);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), binding);
  g_signal_connect(widget, "map", G_CALLBACK(on_map), binding);
  g_signal_connect(widget, "unmap", G_CALLBACK(on_unmap), binding);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), binding);
  g_object_set_data_full(G_OBJECT(widget), "tracker-window", binding,
                         [](gpointer data) { delete static_cast<WindowBinding*>(data); });
  // The state names the window only once every handler is connected.
  state->window = window;
}

// --- WindowHandle
// -----------------------------------------------------------------------------------------------

const std::string& WindowHandle::label() const {
  return state_->label;
}

void WindowHandle::show() {
  // The lambda holds its own copy of the state pointer, so the state lives until the queued call
  // has run.
  invoke_on_main([s = state_] {
    if (s->window) gtk_widget_show(GTK_WIDGET(s->window));
  });
}

void WindowHandle::hide() {
  invoke_on_main([s = state_] {
    if (s->window) gtk_widget_hide(GTK_WIDGET(s->window));
  });
}

void WindowHandle::focus(std::uint32_t timestamp, std::string startup_id) {
  invoke_on_main([s = state_, timestamp, startup_id = std::move(startup_id)] {
    if (!s->window) return;
    if (s->minimised) gtk_window_deiconify(s->window);
    GtkWidget* widget = GTK_WIDGET(s->window);
    // Realising guarantees a GdkWindow, needed for the server time and for focusing, even before
    // the first show.
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // A request without a time would be refused by a window manager that guards the focus; the server's
    // current time is later than any user action it compares with.
    guint32 time = timestamp;
    if (time == 0 && gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(s->window, time);
    // Direct focus is asked only of a viewable window; presenting alone covers the rest.
    if (gdk && gdk_window_is_viewable(gdk)) gdk_window_focus(gdk, time);
    // An empty startup id means there is no startup notification to complete.
    if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
  });
}

void WindowHandle::minimise() {
  invoke_on_main([s = state_] {
    if (!s->window) return;
    // Shown first so that a hidden window has something to iconify.
    gtk_widget_show(GTK_WIDGET(s->window));
    gtk_window_iconify(s->window);
  });
}

void WindowHandle::request_attention() {
  invoke_on_main([s = state_] {
    if (!s->window) return;
    // No hint when the window is already active, visible and not minimised: the user already sees
    // it.
    if (gtk_window_is_active(s->window) && !s->minimised && s->visible) return;
    gtk_window_set_urgency_hint(s->window, TRUE);
  });
}

bool WindowHandle::is_visible() const {
  // Atomic, so any thread may read it without a hop to the main thread.
  return state_->visible;
}

}  // namespace tracker::shell
