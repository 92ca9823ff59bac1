#pragma once
// The tray's context menu as a com.canonical.dbusmenu model: a flat list of items below the root (id 0), item
// n (1-based) being the n-th entry. Builds the replies of GetLayout and GetGroupProperties and maps events
// back to item ids. No bus here: the tray exports it.

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "json/result.h"
#include "shell/tray.h"

namespace tracker::shell {

class DbusMenu {
 public:
  explicit DbusMenu(std::vector<TrayMenuItem> items);

  // Never changes: the menu is built once.
  static constexpr guint32 kRevision = 1;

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
