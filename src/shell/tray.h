#pragma once
// The tray icon: our own StatusNotifierItem on the session bus, with its context menu served as a
// com.canonical.dbusmenu object. Registers with the StatusNotifierWatcher whenever one is on the bus (also
// one that appears later, as after a restart of the panel).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/result.h"
#include "shell/dbus_menu.h"
#include "shell/shell_config.h"

namespace tracker::shell {

// The pixels as the StatusNotifierItem IconPixmap wants them: ARGB32 in network byte order (A, R, G, B
// bytes). An image whose byte count does not match its size gives an empty vector.
std::vector<std::uint8_t> rgba_to_argb32_network(const IconImage& image);

struct TrayOptions {
  std::string id;       // the item's Id
  std::string title;    // the item's Title
  std::string tooltip;  // the tooltip's title (its body stays empty)
  IconImage icon;
  // The same icon in further sizes; the host picks the one it draws. Images of the icon's own size are left
  // out.
  std::vector<IconImage> icons;
  std::vector<TrayMenuItem> menu;  // in menu order
  // The well-known name to take; empty: "org.kde.StatusNotifierItem-<pid>-<n>", n counting the icons made.
  std::string bus_name;
  // A menu item was chosen, with the X time of the click as the host gave it (0: none given); called on the
  // thread whose main context was the thread-default one at create().
  std::function<void(const std::string& id, std::uint32_t timestamp)> on_menu;
};

class TrayIcon {
 public:
  // Connects to the session bus, exports the item and its menu and takes the item's well-known name. Any
  // failure, the name already taken included, is an error.
  static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& bus_name() const;

  // Whether a tray host shows the icon now: a StatusNotifierWatcher is on the bus and took our registration.
  // Thread-safe.
  bool host_present() const;

 private:
  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tracker::shell
