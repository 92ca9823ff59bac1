#pragma once
// The tray's context menu as a com.canonical.dbusmenu object: a flat list of items below the root (id 0),
// item n (1-based) being the n-th entry. Builds the replies of the menu's methods and properties and maps
// events back to item ids. No bus here: the tray exports the object and sends what call() answers.

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/result.h"
#include "shell/glib_ptr.h"

namespace tracker::shell {

struct TrayMenuItem {
  std::string id;  // handed to the menu handler
  std::string text;
  bool enabled = true;
};

// dbusmenu reads "_" as the mnemonic mark; a literal underscore is doubled.
std::string menu_label(const std::string& text);

// The answer to one method call on the menu object: a reply or a D-Bus error, and the items the call chose.
struct DbusMenuAnswer {
  // The reply body (a tuple), or null for an empty reply or an error.
  VariantPtr reply;
  std::string error_name;  // a D-Bus error name; empty: the call succeeded
  std::string error_text;
  // The items chosen by clicks, in the order of the events, with the X time of each click. They are acted on
  // after the reply has gone out: choosing one may end the process.
  std::vector<std::pair<std::string, std::uint32_t>> chosen;
};

class DbusMenu {
 public:
  explicit DbusMenu(std::vector<TrayMenuItem> items);

  // The com.canonical.dbusmenu interface, as introspection XML (one <node> with the one interface).
  static const char* const kIntrospection;

  // Never changes: the menu is built once.
  static constexpr guint32 kRevision = 1;

  // Answers one method call of the interface; `params` is the call's argument tuple, of the types the
  // interface declares (the bus checks them against the introspection data before we see them).
  DbusMenuAnswer call(const std::string& method, GVariant* params) const;

  // The value of one property of the menu object itself (Version, TextDirection, Status, IconThemePath),
  // floating.
  static GVariant* object_property(const std::string& name);

  // The reply of GetLayout(parentId, recursionDepth, propertyNames): "(u(ia{sv}av))", floating. An empty
  // property list means every property. An unknown parent is an error.
  Result<GVariant*> layout(gint32 parent_id, gint32 depth, const std::vector<std::string>& properties) const;

  // The reply body of GetGroupProperties: "a(ia{sv})"; unknown ids are left out. Floating.
  GVariant* group_properties(const std::vector<gint32>& ids,
                             const std::vector<std::string>& properties) const;

  // One property of one item (a new reference), or nullopt when the item or property does not exist.
  std::optional<GVariant*> property(gint32 id, const std::string& name) const;

  // Whether `id` names the root or an item.
  bool has(gint32 id) const;

  // The item a "clicked" event on `id` chooses; nullopt for the root, unknown ids, disabled items and other
  // event kinds ("hovered", "opened", "closed").
  std::optional<std::string> clicked(gint32 id, const std::string& event_id) const;

 private:
  GVariant* item_properties(gint32 id, const std::vector<std::string>& properties) const;
  GVariant* node(gint32 id, gint32 depth, const std::vector<std::string>& properties) const;

  std::vector<TrayMenuItem> items_;
};

}  // namespace tracker::shell
