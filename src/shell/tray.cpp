/*
 * Publishes a StatusNotifierItem with a dbusmenu context menu on the session bus, serving its icon
 * only as pixmaps. create() converts the icon images to ARGB pixmaps once, exports the item at
 * kItemPath and the menu at kMenuPath through one shared vtable, takes a well-known name, then
 * watches the watcher's name. Each time a watcher appears, an asynchronous registration runs, and
 * its reply sets the shared `hosted` flag; the watcher leaving clears it. Menu calls go to
 * DbusMenu, and chosen items reach on_menu only after the reply is flushed. ~Impl undoes whichever
 * of these steps were done.
 */
#include "shell/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "shell/dbus_menu.h"
#include "shell/glib_ptr.h"

namespace tracker::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Given to hosts as the item's Menu property, so this is where they look for the dbusmenu object.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Only this interface is exported. Properties declared here but not handled in item_property read
// as an empty string.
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
</node>
)XML";

// Numbers the default bus names of the items this process makes, starting at 1; fetch_add hands
// each create() its own number.
std::atomic<int> next_item_number{1};

constexpr const char* kUnknown = "unknown error";

}  // namespace

// Moves the alpha byte of each pixel from last to first, so RGBA bytes (10, 20, 30, 255) become
// (255, 10, 20, 30).
std::vector<std::uint8_t> rgba_to_argb32_network(const IconImage& image) {
  if (image.width == 0 || image.height == 0) return {};
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  // A 2×2 image must carry exactly 16 bytes; any other count is refused rather than read short or
  // past the end.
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

// One IconPixmap entry: `argb` holds width × height × 4 bytes, already in the byte order hosts
// expect.
struct Pixmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> argb;
};

// The icon and its further sizes as IconPixmap entries, smallest first, one per size.
std::vector<Pixmap> pixmaps_of(const IconImage& icon, const std::vector<IconImage>& more) {
  std::vector<Pixmap> out;
  // The first image of a size wins, so the main icon beats an extra of the same size; images that
  // fail conversion are dropped.
  auto add = [&out](const IconImage& image) {
    for (const Pixmap& p : out) {
      if (p.width == image.width && p.height == image.height) return;
    }
    auto argb = rgba_to_argb32_network(image);
    if (!argb.empty()) out.push_back(Pixmap{image.width, image.height, std::move(argb)});
  };
  add(icon);
  for (const IconImage& image : more) add(image);
  // Ordered by width only, and stably, so for an icon of 32 with extras 64 and 16 the result is
  // 16, 32, 64.
  std::stable_sort(out.begin(), out.end(),
                   [](const Pixmap& a, const Pixmap& b) { return a.width < b.width; });
  return out;
}

}  // namespace

// The raw Impl pointer is the user data of both exports and the name watch, so ~Impl must end them
// before its members go.
struct TrayIcon::Impl {
  TrayOptions options;
  DbusMenu menu;
  std::vector<Pixmap> icons;
  // Set when a watcher took our registration, cleared when it leaves the bus. Shared with the replies still
  // on their way.
  std::shared_ptr<std::atomic<bool>> hosted = std::make_shared<std::atomic<bool>>(false);
  ObjectPtr<GDBusConnection> connection;
  NodeInfoPtr item_node;
  NodeInfoPtr menu_node;
  // 0 means not exported; ~Impl unregisters only non-zero ids, so a create() that failed midway
  // undoes just what it did.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_watch = 0;
  // Set only after RequestName made us primary owner, so ~Impl never releases a name it doesn't
  // hold.
  bool owns_name = false;
  std::string bus_name;

  explicit Impl(TrayOptions o) : options(std::move(o)), menu(options.menu) {}

  ~Impl() {
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (connection) {
      if (item_registration != 0) g_dbus_connection_unregister_object(connection.get(), item_registration);
      if (menu_registration != 0) g_dbus_connection_unregister_object(connection.get(), menu_registration);
      if (owns_name) {
        // Release is synchronous with a 2-second limit; its reply and any error are discarded.
        const VariantPtr reply(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
      }
    }
  }

  // Builds a new a(iiay) value on every read; with no usable icon it is an empty array.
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

  // Answers every item property read, with fixed values for Category, Status, WindowId and
  // ItemIsMenu.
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

  void choose(const std::string& id, std::uint32_t timestamp) {
    // The reply to the menu host goes out first: the handler may end the process.
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    // on_menu may be empty, in which case the choice is dropped after the flush.
    if (options.on_menu) options.on_menu(id, timestamp);
  }

  // An error answer goes back as a D-Bus error and runs no handlers. Otherwise the reply is sent
  // first, then each chosen item in order.
  void menu_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    DbusMenuAnswer answer = menu.call(method, params);
    if (!answer.error_name.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, answer.error_name.c_str(),
                                                 answer.error_text.c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, answer.reply.get());
    for (const auto& [id, timestamp] : answer.chosen) choose(id, timestamp);
  }

  void register_with_watcher() {
    // Asynchronous, with no cancellable: the callback gets its own heap copy of the `hosted`
    // pointer, so the flag outlives an Impl destroyed before the reply.
    g_dbus_connection_call(connection.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Impl::registered,
                           new std::shared_ptr<std::atomic<bool>>(hosted));
  }

  // A watcher that refuses us changes nothing: the item stays on the bus for the next one.
  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking back the heap copy frees it on every path through the callback.
    std::unique_ptr<std::shared_ptr<std::atomic<bool>>> hosted(
        static_cast<std::shared_ptr<std::atomic<bool>>*>(data));
    const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    if (reply) **hosted = true;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    // The vtable is shared by both exports, so the interface name is what tells a menu call from
    // an item call.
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
    // Menu properties come from DbusMenu's static table; everything else is an item property.
    if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) return DbusMenu::object_property(property);
    return self->item_property(property);
  }

  // GDBus calls this whenever the watcher name gains an owner, at the start as well as after a
  // watcher restarts, so each new watcher gets a fresh registration.
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->register_with_watcher();
  }

  // Also called once at the start when no watcher owns the name.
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
  // An atomic read, since the flag is written from GDBus callbacks.
  return *impl_->hosted;
}

// Any early return destroys `impl`, whose destructor undoes the steps already taken.
Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // The item serves its icon as pixmaps only: the images they were made from are not kept.
  impl->icons = pixmaps_of(std::exchange(impl->options.icon, {}), std::exchange(impl->options.icons, {}));

  ErrorPtr error;
  impl->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!impl->connection) return Error{std::string("no session bus: ") + message_or(error, kUnknown)};

  impl->item_node.reset(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
  if (!impl->item_node) return Error{message_or(error, kUnknown)};
  impl->menu_node.reset(g_dbus_node_info_new_for_xml(DbusMenu::kIntrospection, error.out()));
  if (!impl->menu_node) return Error{message_or(error, kUnknown)};

  // Static because both registrations point at it for their lifetime; it has no setter, so every
  // property is read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get, nullptr, {}};
  impl->item_registration =
      g_dbus_connection_register_object(impl->connection.get(), kItemPath, impl->item_node->interfaces[0],
                                        &vtable, impl.get(), nullptr, error.out());
  if (impl->item_registration == 0) {
    return Error{std::string("couldn't export the tray item: ") + message_or(error, kUnknown)};
  }
  impl->menu_registration =
      g_dbus_connection_register_object(impl->connection.get(), kMenuPath, impl->menu_node->interfaces[0],
                                        &vtable, impl.get(), nullptr, error.out());
  if (impl->menu_registration == 0) {
    return Error{std::string("couldn't export the tray menu: ") + message_or(error, kUnknown)};
  }

  impl->bus_name = impl->options.bus_name;
  // With pid 4242 and no name given, the first item becomes "org.kde.StatusNotifierItem-4242-1".
  if (impl->bus_name.empty()) {
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                     std::to_string(next_item_number.fetch_add(1));
  }
  // DO_NOT_QUEUE: we want the name now or an error, never a place in a queue.
  const VariantPtr reply(g_dbus_connection_call_sync(
      impl->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", impl->bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
  if (!reply) return Error{"couldn't own " + impl->bus_name + ": " + message_or(error, kUnknown)};
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  // Reply 1 means we became the primary owner; any other code, even already owning the name,
  // counts as a failure.
  if (code != 1) return Error{"couldn't own " + impl->bus_name + ": the name is taken"};
  impl->owns_name = true;

  // Watching starts last, so a watcher found at once is registered under the name we now own.
  impl->watcher_watch =
      g_bus_watch_name_on_connection(impl->connection.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_watcher, &Impl::on_watcher_gone, impl.get(), nullptr);
  // The constructor is private, so make_unique can't reach it.
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace tracker::shell
