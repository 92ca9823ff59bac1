/*
 * Serves a fixed tray menu over the com.canonical.dbusmenu protocol without touching the bus
 * itself. call() unpacks each method's argument tuple, dispatches on the method name to the query
 * methods, and packs their results into a DbusMenuAnswer. Replies are built as GVariants:
 * item_properties makes each node's property dictionary, node nests those under the root for
 * GetLayout, and replied() sinks the finished body so the answer owns it. The item list is set at
 * construction and nothing changes afterwards, so every query sees the same tree. Clicks are not
 * acted on here; they come back in the answer's chosen list.
 */
#include "shell/dbus_menu.h"

#include <algorithm>

namespace tracker::shell {

namespace {

// An empty filter means every property, so any name passes when the caller listed none; otherwise
// only an exact name match passes.
bool wanted(const std::vector<std::string>& properties, const char* name) {
  return properties.empty() || std::find(properties.begin(), properties.end(), name) != properties.end();
}

// The "&s" pointers borrow from the array, so each string is copied out before the array can be
// released.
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

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// An error answer carries no reply body and no chosen items, only the D-Bus error name and text.
DbusMenuAnswer failed(const char* name, std::string text) {
  DbusMenuAnswer answer;
  answer.error_name = name;
  answer.error_text = std::move(text);
  return answer;
}

// A floating body from g_variant_new is sunk so that reply owns it. A null body gives an empty
// successful reply, which Event relies on.
DbusMenuAnswer replied(GVariant* body) {
  DbusMenuAnswer answer;
  if (body != nullptr) answer.reply.reset(g_variant_ref_sink(body));
  return answer;
}

}  // namespace

const char* const DbusMenu::kIntrospection = R"XML(
<node>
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

// Every underscore is doubled so that none is read as a mnemonic: "save_as" becomes "save__as",
// and other characters pass unchanged.
std::string menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

DbusMenu::DbusMenu(std::vector<TrayMenuItem> items) : items_(std::move(items)) {}

bool DbusMenu::has(gint32 id) const {
  // Item n sits at items_[n-1], so valid ids run from 0 (the root) up to the item count inclusive.
  // With three items, 0 through 3 are known, while 4 and -1 are not.
  return id >= 0 && static_cast<std::size_t>(id) <= items_.size();
}

// The result is floating. The root carries only children-display, so clients treat it as a
// submenu; items carry label, enabled and a visible flag that is always true, each filtered
// through wanted().
GVariant* DbusMenu::item_properties(gint32 id, const std::vector<std::string>& properties) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(properties, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else {
    // Callers check has(id) first, so id lies in 1..items_.size() here.
    const TrayMenuItem& item = items_[static_cast<std::size_t>(id - 1)];
    if (wanted(properties, "label")) {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
    }
    if (wanted(properties, "enabled")) {
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    }
    if (wanted(properties, "visible")) {
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&props);
}

GVariant* DbusMenu::node(gint32 id, gint32 depth, const std::vector<std::string>& properties) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // A depth of -1 means the whole tree; 0 means this node alone.
  if (id == 0 && depth != 0) {
    // Only the root has children, and items are always leaves. A negative depth stays -1 all the
    // way down; otherwise it drops by one per level, so depth 1 gives each item depth 0.
    for (std::size_t i = 0; i < items_.size(); ++i) {
      g_variant_builder_add(&children, "v",
                            node(static_cast<gint32>(i + 1), depth < 0 ? -1 : depth - 1, properties));
    }
  }
  // "@a{sv}" consumes the floating dictionary and "av" ends the children builder, so the returned
  // tuple is floating and owns both.
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, properties), &children);
}

Result<GVariant*> DbusMenu::layout(gint32 parent_id, gint32 depth,
                                   const std::vector<std::string>& properties) const {
  // Any id that has() accepts works as parent, including an item, which then comes back with no
  // children.
  if (!has(parent_id)) return Error{"no menu item " + std::to_string(parent_id)};
  return g_variant_new("(u@(ia{sv}av))", kRevision, node(parent_id, depth, properties));
}

GVariant* DbusMenu::group_properties(const std::vector<gint32>& ids,
                                     const std::vector<std::string>& properties) const {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  for (gint32 id : ids) {
    // Unknown ids are dropped without an error, so the reply may hold fewer entries than ids were
    // asked for.
    if (has(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id, properties));
  }
  return g_variant_builder_end(&out);
}

std::optional<GVariant*> DbusMenu::property(gint32 id, const std::string& name) const {
  if (!has(id)) return std::nullopt;
  // Asking for just one name builds a dictionary with at most that entry, and sinking it lets
  // props free it on return. Asking the root for "label", for example, yields an empty dictionary
  // and so nullopt.
  const VariantPtr props(g_variant_ref_sink(item_properties(id, {name})));
  GVariant* value = g_variant_lookup_value(props.get(), name.c_str(), nullptr);
  if (value == nullptr) return std::nullopt;
  // The lookup returned a new reference, which the caller now owns.
  return value;
}

std::optional<std::string> DbusMenu::clicked(gint32 id, const std::string& event_id) const {
  // id <= 0 excludes the root, which has no item behind it. Disabled items are treated as if never
  // clicked.
  if (event_id != "clicked" || id <= 0 || !has(id)) return std::nullopt;
  const TrayMenuItem& item = items_[static_cast<std::size_t>(id - 1)];
  if (!item.enabled) return std::nullopt;
  return item.id;
}

GVariant* DbusMenu::object_property(const std::string& name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  // Every name other than the three above, not just IconThemePath, gets an empty string array.
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

DbusMenuAnswer DbusMenu::call(const std::string& method, GVariant* params) const {
  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    VariantPtr names;
    // Through "@as", names receives a full reference and releases it when it goes out of scope.
    g_variant_get(params, "(ii@as)", &parent, &depth, names.out());
    auto reply = layout(parent, depth, strings_of(names.get()));
    if (!reply) return failed(kInvalidArgs, reply.error().text);
    // replied() sinks the floating tuple that layout built.
    return replied(*reply);
  }
  if (method == "GetGroupProperties") {
    VariantPtr ids;
    VariantPtr names;
    g_variant_get(params, "(@ai@as)", ids.out(), names.out());
    return replied(
        g_variant_new("(@a(ia{sv}))", group_properties(ints_of(ids.get()), strings_of(names.get()))));
  }
  if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    auto value = property(id, name);
    if (!value) return failed(kInvalidArgs, "no such menu item or property");
    // held takes over the new reference from property(). "(v)" adds its own reference to the
    // non-floating value, so held can drop its reference afterwards.
    const VariantPtr held(*value);
    return replied(g_variant_new("(v)", held.get()));
  }
  if (method == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    VariantPtr data;
    guint32 timestamp = 0;
    g_variant_get(params, "(i&svu)", &id, &event_id, data.out(), &timestamp);
    // An unknown id fails the call. A known id whose event is not a click on an enabled item still
    // gets an empty successful reply.
    if (!has(id)) return failed(kInvalidArgs, "no such menu item");
    DbusMenuAnswer answer = replied(nullptr);
    // The click's timestamp travels with the chosen id, so the handler can use it after the reply
    // has gone out.
    if (auto chosen = clicked(id, event_id)) answer.chosen.emplace_back(std::move(*chosen), timestamp);
    return answer;
  }
  if (method == "EventGroup") {
    VariantPtr events;
    g_variant_get(params, "(@a(isvu))", events.out());
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    DbusMenuAnswer answer;
    GVariantIter iter;
    g_variant_iter_init(&iter, events.get());
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // Unlike Event, a bad id does not fail the whole call: it is listed in idErrors and the
    // remaining events are still processed.
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event_id, &data, &timestamp)) {
      // Each "v" unpacks to a new reference; holding it here frees it before the next iteration
      // overwrites data.
      const VariantPtr held(data);
      if (!has(id)) g_variant_builder_add(&errors, "i", id);
      if (auto chosen = clicked(id, event_id)) answer.chosen.emplace_back(std::move(*chosen), timestamp);
    }
    // This sinks the floating tuple directly, the same way replied() would.
    answer.reply.reset(g_variant_ref_sink(g_variant_new("(ai)", &errors)));
    return answer;
  }
  if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!has(id)) return failed(kInvalidArgs, "no such menu item");
    // The menu never changes, so no update is ever needed.
    return replied(g_variant_new("(b)", FALSE));
  }
  if (method == "AboutToShowGroup") {
    VariantPtr ids;
    g_variant_get(params, "(@ai)", ids.out());
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gint32 id : ints_of(ids.get())) {
      if (!has(id)) g_variant_builder_add(&errors, "i", id);
    }
    // updates stays empty for the same reason; only unknown ids are reported.
    return replied(g_variant_new("(aiai)", &updates, &errors));
  }
  // Any method name the branches above do not handle ends here.
  return failed("org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

}  // namespace tracker::shell
