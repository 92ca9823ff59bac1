// The tray icon on a real session bus, read and clicked by the test StatusNotifierWatcher.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/line_process.h"
#include "shell/tray.h"

namespace tracker::shell {
namespace {

using std::chrono::seconds;
using testing::LineProcess;
using testing::spin_until;

// TRACKER_SOURCE_DIR is set by the build, so the script is found wherever the tests run from.
const std::string kWatcherScript = std::string(TRACKER_SOURCE_DIR) + "/tests/support/desktop/sni_watcher.py";

// Waits up to 15 s for a first line containing "ready", so no command is sent before the script
// listens. Failures use EXPECT because ASSERT cannot return from a function with a value. With
// own_name false the script starts with --no-watcher and takes the watcher name later on
// own-watcher.
std::unique_ptr<LineProcess> start_watcher(bool own_name = true) {
  std::vector<std::string> argv{"/usr/bin/python3", kWatcherScript};
  if (!own_name) argv.push_back("--no-watcher");
  auto p = std::make_unique<LineProcess>(argv);
  EXPECT_TRUE(p->started()) << p->error();
  auto ready = p->read_line(seconds(15));
  EXPECT_TRUE(ready && ready->find("ready") != std::string::npos);
  return p;
}

// Click ids and times in arrival order, so a test can compare whole sequences.
struct Chosen {
  std::vector<std::string> ids;
  std::vector<std::uint32_t> times;
};

// on_menu keeps a reference to chosen, so chosen must outlive the tray built from these options.
TrayOptions tracker_tray(Chosen& chosen) {
  TrayOptions o;
  o.id = "com.solmeretessark.tracker";
  o.title = "Solmere Tessark Tracker";
  o.tooltip = "Solmere Tessark Tracker";
  // Two pixels of four bytes each, 2 wide and 1 high.
  o.icon = IconImage{{1, 2, 3, 255, 4, 5, 6, 128}, 2, 1};
  o.menu = {{"show", "Show tracker", true}, {"quit", "Quit", true}};
  o.on_menu = [&chosen](const std::string& id, std::uint32_t time) {
    chosen.ids.push_back(id);
    chosen.times.push_back(time);
  };
  return o;
}

TEST(TrayDesktop, WatcherReadsTheItemAndItsMenuAndClicksReachTheHandler) {
  auto watcher = start_watcher();
  Chosen chosen;
  auto tray = TrayIcon::create(tracker_tray(chosen));
  ASSERT_TRUE(tray) << tray.error().text;

  auto registered = watcher->ask("wait-item 10");
  ASSERT_TRUE(registered.is_object() && registered["ok"] == true) << registered.dump();
  EXPECT_EQ(registered["items"][0], (*tray)->bus_name() + "/StatusNotifierItem");
  // rfind at position 0 is a starts-with check: the name must begin with the prefix, this
  // process's pid and a dash.
  EXPECT_EQ((*tray)->bus_name().rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u);

  auto dump = watcher->ask("dump");
  ASSERT_TRUE(dump.is_object() && dump["ok"] == true) << dump.dump();
  const auto& props = dump["properties"];
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Id"], "com.solmeretessark.tracker");
  EXPECT_EQ(props["Title"], "Solmere Tessark Tracker");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ItemIsMenu"], true);
  EXPECT_EQ(props["Menu"], "/MenuBar");
  // Each image is sent as width, height, bytes, and each pixel's last byte comes out first:
  // 1,2,3,255 becomes 255,1,2,3.
  EXPECT_EQ(props["IconPixmap"], nlohmann::json::parse("[[2, 1, [255, 1, 2, 3, 128, 4, 5, 6]]]"));
  EXPECT_EQ(props["ToolTip"][2], "Solmere Tessark Tracker");
  // The tooltip text is at index 2, and index 3 stays empty.
  EXPECT_EQ(props["ToolTip"][3], "");

  const auto& menu = dump["menu"];
  ASSERT_EQ(menu.size(), 2u) << menu.dump();
  EXPECT_EQ(menu[0]["label"], "Show tracker");
  EXPECT_EQ(menu[1]["label"], "Quit");
  for (const auto& entry : menu) {
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_FALSE(entry.contains("type") && entry["type"] == "separator");
  }
  EXPECT_EQ(dump["menu_root"]["children-display"], "submenu");
  EXPECT_EQ(dump["menu_properties"]["Version"], 3);

  // The click's time reaches the handler: showing the window with it gets past a focus-stealing guard.
  auto show = watcher->ask("click-at 123456 Show tracker");
  EXPECT_EQ(show["replied"], true) << show.dump();
  auto quit = watcher->ask("click Quit");
  EXPECT_EQ(quit["replied"], true) << quit.dump();
  EXPECT_EQ(chosen.ids, (std::vector<std::string>{"show", "quit"}));
  // click-at gave the first time, and a plain click gave 0.
  EXPECT_EQ(chosen.times, (std::vector<std::uint32_t>{123456, 0}));
}

TEST(TrayDesktop, RegistersWithAWatcherThatComesLaterAndAgainAfterARestart) {
  auto watcher = start_watcher(/*own_name=*/false);
  Chosen chosen;
  auto tray = TrayIcon::create(tracker_tray(chosen));
  ASSERT_TRUE(tray) << tray.error().text;

  // The watcher started with --no-watcher, so no one owns the watcher name yet and create must
  // still succeed.
  EXPECT_FALSE((*tray)->host_present()) << "no watcher on the bus yet";

  ASSERT_EQ(watcher->ask("own-watcher")["ok"], true);
  auto first = watcher->ask("wait-item 10");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["items"][0], (*tray)->bus_name() + "/StatusNotifierItem");
  EXPECT_TRUE(spin_until([&] { return (*tray)->host_present(); }, seconds(10)));

  // Once the watcher gives up its name it forgets the item. The tray must see the host go, then
  // register again unprompted when the name returns.
  ASSERT_EQ(watcher->ask("release-watcher")["ok"], true);
  ASSERT_EQ(watcher->ask("items")["items"].size(), 0u);
  EXPECT_TRUE(spin_until([&] { return !(*tray)->host_present(); }, seconds(10))) << "the host left";
  ASSERT_EQ(watcher->ask("own-watcher")["ok"], true);
  auto again = watcher->ask("wait-item 10");
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_TRUE(spin_until([&] { return (*tray)->host_present(); }, seconds(10)));
}

// The extra icons join options.icon, one image per size, and are sent smallest first: 1 × 1 before
// 2 × 1.
TEST(TrayDesktop, TheIconComesInEverySizeSmallestFirst) {
  auto watcher = start_watcher();
  Chosen chosen;
  TrayOptions options = tracker_tray(chosen);  // its icon is 2 x 1
  // The first extra image is 2 × 1 like the main icon and loses to it. The 1 × 1 image is kept,
  // and its 10,20,30,40 is sent as 40,10,20,30.
  options.icons = {IconImage{{9, 9, 9, 9, 8, 8, 8, 8}, 2, 1}, IconImage{{10, 20, 30, 40}, 1, 1}};
  auto tray = TrayIcon::create(std::move(options));
  ASSERT_TRUE(tray) << tray.error().text;
  ASSERT_EQ(watcher->ask("wait-item 10")["ok"], true);
  auto dump = watcher->ask("dump");
  ASSERT_TRUE(dump.is_object() && dump["ok"] == true) << dump.dump();
  // One image a size: the icon's own 2 x 1 image stands for that size.
  EXPECT_EQ(dump["properties"]["IconPixmap"],
            nlohmann::json::parse("[[1, 1, [40, 10, 20, 30]], [2, 1, [255, 1, 2, 3, 128, 4, 5, 6]]]"));
}

TEST(TrayDesktop, ATakenNameIsAnError) {
  GError* error = nullptr;
  // A separate connection, so the name is owned by a client other than the tray.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(other, nullptr) << error->message;
  // Takes the name before the tray asks for it. Only the reply's presence is checked, not its
  // code.
  GVariant* reply = g_dbus_connection_call_sync(
      other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierItem-test-taken", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);

  Chosen chosen;
  TrayOptions options = tracker_tray(chosen);
  // With bus_name set, create requests that name, and the request fails since another client owns
  // it.
  options.bus_name = "org.kde.StatusNotifierItem-test-taken";
  auto tray = TrayIcon::create(std::move(options));
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().text.find("org.kde.StatusNotifierItem-test-taken"), std::string::npos)
      << tray.error().text;
  // The other connection holds the name until this point.
  g_object_unref(other);
}

// Leaving the block destroys the tray, which must release its bus name.
TEST(TrayDesktop, TheNameIsGivenUpWithTheIcon) {
  auto watcher = start_watcher();
  Chosen chosen;
  std::string name;
  {
    auto tray = TrayIcon::create(tracker_tray(chosen));
    ASSERT_TRUE(tray) << tray.error().text;
    name = (*tray)->bus_name();
    ASSERT_EQ(watcher->ask("wait-item 10")["ok"], true);
  }
  // The watcher forgets an item whose name left the bus.
  bool gone = testing::spin_until([&] { return watcher->ask("items")["items"].empty(); }, seconds(10));
  // The loss of the name reaches the watcher asynchronously, so items is polled for up to 10 s.
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tracker::shell
