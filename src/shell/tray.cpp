#include "shell/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "shell/dbus_menu.h"

namespace tracker::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>
)XML";

std::atomic<int> next_item_number{1};

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<gint32> ints_of(GVariant* array) {
  std::vector<gint32> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 v = 0;
  while (g_variant_iter_next(&iter, "i", &v)) out.push_back(v);
  return out;
}

}  // namespace

std::vector<std::uint8_t> rgba_to_argb32_network(const IconImage& image) {
  if (image.width == 0 || image.height == 0) return {};
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (image.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4 + 0] = image.rgba[i * 4 + 3];
    out[i * 4 + 1] = image.rgba[i * 4 + 0];
    out[i * 4 + 2] = image.rgba[i * 4 + 1];
    out[i * 4 + 3] = image.rgba[i * 4 + 2];
  }
  return out;
}

namespace {

struct Pixmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> argb;
};

// The icon and its further sizes as IconPixmap entries, smallest first, one per size.
std::vector<Pixmap> pixmaps_of(const IconImage& icon, const std::vector<IconImage>& more) {
  std::vector<Pixmap> out;
  auto add = [&out](const IconImage& image) {
    for (const Pixmap& p : out) {
      if (p.width == image.width && p.height == image.height) return;
    }
    auto argb = rgba_to_argb32_network(image);
    if (!argb.empty()) out.push_back(Pixmap{image.width, image.height, std::move(argb)});
  };
  add(icon);
  for (const IconImage& image : more) add(image);
  std::stable_sort(out.begin(), out.end(),
                   [](const Pixmap& a, const Pixmap& b) { return a.width < b.width; });
  return out;
}

}  // namespace

struct TrayIcon::Impl {
  TrayOptions options;
  DbusMenu menu;
  std::vector<Pixmap> icons;
  // Set when a watcher took our registration, cleared when it leaves the bus. Shared with the replies still
  // on their way.
  std::shared_ptr<std::atomic<bool>> hosted = std::make_shared<std::atomic<bool>>(false);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_watch = 0;
  bool owns_name = false;
  std::string bus_name;

  explicit Impl(TrayOptions o) : options(std::move(o)), menu(options.menu) {}

  ~Impl() {
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (connection != nullptr) {
      if (item_registration != 0) g_dbus_connection_unregister_object(connection, item_registration);
      if (menu_registration != 0) g_dbus_connection_unregister_object(connection, menu_registration);
      if (owns_name) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      g_object_unref(connection);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& p : icons) {
      g_variant_builder_add(
          &b, "(ii@ay)", static_cast<gint32>(p.width), static_cast<gint32>(p.height),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), sizeof(std::uint8_t)));
    }
    return g_variant_builder_end(&b);
  }

  GVariant* item_property(const gchar* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(options.id.c_str());
    if (n == "Title") return g_variant_new_string(options.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), options.tooltip.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    // IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName: we draw from pixels.
    return g_variant_new_string("");
  }

  GVariant* menu_object_property(const gchar* name) const {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  void choose(const std::string& id, std::uint32_t timestamp) {
    // The reply to the menu host goes out first: the handler may end the process.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    if (options.on_menu) options.on_menu(id, timestamp);
  }

  void menu_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      auto props = strings_of(names);
      g_variant_unref(names);
      auto reply = menu.layout(parent, depth, props);
      if (!reply) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   reply.error().text.c_str());
        return;
      }
      g_dbus_method_invocation_return_value(invocation, *reply);
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariant* body = menu.group_properties(ints_of(ids), strings_of(names));
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", body));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      auto value = menu.property(id, name);
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item or property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", *value));
      g_variant_unref(*value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&svu)", &id, &event_id, &data, &timestamp);
      auto chosen = menu.clicked(id, event_id);
      g_variant_unref(data);
      if (!menu.has(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (chosen) choose(*chosen, timestamp);
    } else if (m == "EventGroup") {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::pair<std::string, std::uint32_t>> chosen;
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_next(iter, "(i&svu)", &id, &event_id, &data, &timestamp)) {
        if (!menu.has(id)) g_variant_builder_add(&errors, "i", id);
        if (auto c = menu.clicked(id, event_id)) chosen.emplace_back(*c, timestamp);
        g_variant_unref(data);
      }
      g_variant_iter_free(iter);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [c, time] : chosen) choose(c, time);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!menu.has(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai)", &ids);
      GVariantBuilder updates;
      GVariantBuilder errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : ints_of(ids)) {
        if (!menu.has(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  void register_with_watcher() {
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Impl::registered,
                           new std::shared_ptr<std::atomic<bool>>(hosted));
  }

  // A watcher that refuses us changes nothing: the item stays on the bus for the next one.
  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<std::atomic<bool>>> hosted(
        static_cast<std::shared_ptr<std::atomic<bool>>*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply != nullptr) {
      g_variant_unref(reply);
      **hosted = true;
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) {
      self->menu_call(method, params, invocation);
      return;
    }
    // ContextMenu, Activate, SecondaryActivate, Scroll: the host opens the menu itself (ItemIsMenu).
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) return self->menu_object_property(property);
    return self->item_property(property);
  }

  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->register_with_watcher();
  }

  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer data) {
    *static_cast<Impl*>(data)->hosted = false;
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::bus_name() const {
  return impl_->bus_name;
}

bool TrayIcon::host_present() const {
  return *impl_->hosted;
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->icons = pixmaps_of(impl->options.icon, impl->options.icons);

  GError* error = nullptr;
  impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->connection == nullptr) return Error{"no session bus: " + take_error(error)};

  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (impl->node == nullptr) return Error{take_error(error)};

  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get, nullptr, {}};
  impl->item_registration = g_dbus_connection_register_object(
      impl->connection, kItemPath, impl->node->interfaces[0], &vtable, impl.get(), nullptr, &error);
  if (impl->item_registration == 0) return Error{"couldn't export the tray item: " + take_error(error)};
  impl->menu_registration = g_dbus_connection_register_object(
      impl->connection, kMenuPath, impl->node->interfaces[1], &vtable, impl.get(), nullptr, &error);
  if (impl->menu_registration == 0) return Error{"couldn't export the tray menu: " + take_error(error)};

  impl->bus_name = impl->options.bus_name;
  if (impl->bus_name.empty()) {
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                     std::to_string(next_item_number.fetch_add(1));
  }
  // DO_NOT_QUEUE: we want the name now or an error, never a place in a queue.
  GVariant* reply = g_dbus_connection_call_sync(
      impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", impl->bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return Error{"couldn't own " + impl->bus_name + ": " + take_error(error)};
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code != 1) return Error{"couldn't own " + impl->bus_name + ": the name is taken"};
  impl->owns_name = true;

  impl->watcher_watch =
      g_bus_watch_name_on_connection(impl->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_watcher, &Impl::on_watcher_gone, impl.get(), nullptr);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace tracker::shell
