#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/dbus_menu.h"
#include "shell/tray.h"

namespace tracker::shell {
namespace {

std::string printed(GVariant* v) {
  g_variant_ref_sink(v);
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

TEST(IconPixels, RgbaBecomesArgbInNetworkOrder) {
  IconImage image{{0x10, 0x20, 0x30, 0xff, 0xaa, 0xbb, 0xcc, 0x00}, 2, 1};
  EXPECT_EQ(rgba_to_argb32_network(image),
            (std::vector<std::uint8_t>{0xff, 0x10, 0x20, 0x30, 0x00, 0xaa, 0xbb, 0xcc}));
}

TEST(IconPixels, ImagesThatDoNotAddUpGiveNoPixels) {
  struct Case {
    IconImage image;
  } cases[] = {
      {{std::vector<std::uint8_t>(12), 2, 2}},  // one pixel short
      {{{}, 0, 0}},
      {{std::vector<std::uint8_t>(16), 0, 4}},
  };
  for (const auto& c : cases) EXPECT_TRUE(rgba_to_argb32_network(c.image).empty());
}

TEST(MenuLabel, UnderscoresAreNotMnemonics) {
  EXPECT_EQ(menu_label("Show tracker"), "Show tracker");
  EXPECT_EQ(menu_label("a_b__c"), "a__b____c");
}

DbusMenu tracker_menu() {
  return DbusMenu({{"show", "Show tracker", true}, {"quit", "Quit", true}, {"off", "Off", false}});
}

TEST(DbusMenu, WholeLayoutListsTheItemsInOrder) {
  auto layout = tracker_menu().layout(0, -1, {});
  ASSERT_TRUE(layout);
  EXPECT_EQ(printed(*layout),
            "(1, (0, {'children-display': <'submenu'>}, "
            "[<(1, {'label': <'Show tracker'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(2, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(3, {'label': <'Off'>, 'enabled': <false>, 'visible': <true>}, @av [])>]))");
}

TEST(DbusMenu, DepthPropertyFilterAndSubtrees) {
  DbusMenu menu = tracker_menu();
  auto root_only = menu.layout(0, 0, {"children-display"});
  ASSERT_TRUE(root_only);
  EXPECT_EQ(printed(*root_only), "(1, (0, {'children-display': <'submenu'>}, []))");

  auto labels = menu.layout(0, 1, {"label"});
  ASSERT_TRUE(labels);
  EXPECT_EQ(printed(*labels),
            "(1, (0, {}, [<(1, {'label': <'Show tracker'>}, @av [])>, "
            "<(2, {'label': <'Quit'>}, @av [])>, <(3, {'label': <'Off'>}, @av [])>]))");

  auto item = menu.layout(2, -1, {"label"});
  ASSERT_TRUE(item);
  EXPECT_EQ(printed(*item), "(1, (2, {'label': <'Quit'>}, []))");

  EXPECT_FALSE(menu.layout(4, -1, {}));
  EXPECT_FALSE(menu.layout(-1, -1, {}));
}

TEST(DbusMenu, GroupPropertiesSkipUnknownIds) {
  EXPECT_EQ(printed(tracker_menu().group_properties({2, 7, 1}, {"label"})),
            "[(2, {'label': <'Quit'>}), (1, {'label': <'Show tracker'>})]");
}

TEST(DbusMenu, SinglePropertyLookup) {
  DbusMenu menu = tracker_menu();
  auto label = menu.property(1, "label");
  ASSERT_TRUE(label);
  EXPECT_EQ(printed(*label), "'Show tracker'");
  EXPECT_FALSE(menu.property(1, "icon-name"));
  EXPECT_FALSE(menu.property(9, "label"));
}

TEST(DbusMenu, OnlyClicksOnEnabledItemsChoose) {
  struct Case {
    gint32 id;
    const char* event;
    std::optional<std::string> chosen;
  } cases[] = {
      {1, "clicked", "show"},        {2, "clicked", "quit"},       {1, "hovered", std::nullopt},
      {0, "clicked", std::nullopt},  {3, "clicked", std::nullopt}, {4, "clicked", std::nullopt},
      {-2, "clicked", std::nullopt},
  };
  DbusMenu menu = tracker_menu();
  for (const auto& c : cases) EXPECT_EQ(menu.clicked(c.id, c.event), c.chosen) << c.id << " " << c.event;
}

TEST(TrayIcon, NoSessionBusIsAnError) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tracker-test-bus", 1);
  TrayOptions options;
  options.menu = {{"quit", "Quit", true}};
  auto tray = TrayIcon::create(std::move(options));
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().text.find("session bus"), std::string::npos) << tray.error().text;
}

}  // namespace
}  // namespace tracker::shell
