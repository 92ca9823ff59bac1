#include "shell/dbus_menu.h"

#include <algorithm>

namespace tracker::shell {

namespace {

bool wanted(const std::vector<std::string>& properties, const char* name) {
  return properties.empty() || std::find(properties.begin(), properties.end(), name) != properties.end();
}

}  // namespace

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
  return id >= 0 && static_cast<std::size_t>(id) <= items_.size();
}

GVariant* DbusMenu::item_properties(gint32 id, const std::vector<std::string>& properties) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(properties, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else {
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
    for (std::size_t i = 0; i < items_.size(); ++i) {
      g_variant_builder_add(&children, "v",
                            node(static_cast<gint32>(i + 1), depth < 0 ? -1 : depth - 1, properties));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, properties), &children);
}

Result<GVariant*> DbusMenu::layout(gint32 parent_id, gint32 depth,
                                   const std::vector<std::string>& properties) const {
  if (!has(parent_id)) return Error{"no menu item " + std::to_string(parent_id)};
  return g_variant_new("(u@(ia{sv}av))", kRevision, node(parent_id, depth, properties));
}

GVariant* DbusMenu::group_properties(const std::vector<gint32>& ids,
                                     const std::vector<std::string>& properties) const {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  for (gint32 id : ids) {
    if (has(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id, properties));
  }
  return g_variant_builder_end(&out);
}

std::optional<GVariant*> DbusMenu::property(gint32 id, const std::string& name) const {
  if (!has(id)) return std::nullopt;
  GVariant* props = item_properties(id, {name});
  g_variant_ref_sink(props);
  GVariant* value = g_variant_lookup_value(props, name.c_str(), nullptr);
  g_variant_unref(props);
  if (value == nullptr) return std::nullopt;
  return value;
}

std::optional<std::string> DbusMenu::clicked(gint32 id, const std::string& event_id) const {
  if (event_id != "clicked" || id <= 0 || !has(id)) return std::nullopt;
  const TrayMenuItem& item = items_[static_cast<std::size_t>(id - 1)];
  if (!item.enabled) return std::nullopt;
  return item.id;
}

}  // namespace tracker::shell
