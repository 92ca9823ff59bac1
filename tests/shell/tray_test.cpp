/*
 * Tests the tray's pieces that need no desktop: icon pixel conversion, menu label escaping, and
 * the D-Bus menu model that answers a menu host's layout, property and event calls. Most menu
 * tests use the same three-item menu from tracker_menu and compare results as GVariant text. The
 * method-call table parses each argument tuple from text and checks the reply, the D-Bus error
 * name and the chosen actions together. The last test checks that creating the tray icon fails
 * with a readable error when the session bus cannot be reached.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/dbus_menu.h"
#include "shell/tray.h"

namespace tracker::shell {
namespace {

// Sinks a possibly floating reference so the value is owned here and freed after printing;
// annotated output adds type markers such as uint32.
std::string printed(GVariant* v, gboolean annotated = FALSE) {
  g_variant_ref_sink(v);
  gchar* text = g_variant_print(v, annotated);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

TEST(IconPixels, RgbaBecomesArgbInNetworkOrder) {
  // Two RGBA pixels, 2 wide and 1 high: each pixel's alpha moves to the front, so 10 20 30 ff
  // becomes ff 10 20 30.
  IconImage image{{0x10, 0x20, 0x30, 0xff, 0xaa, 0xbb, 0xcc, 0x00}, 2, 1};
  EXPECT_EQ(rgba_to_argb32_network(image),
            (std::vector<std::uint8_t>{0xff, 0x10, 0x20, 0x30, 0x00, 0xaa, 0xbb, 0xcc}));
}

// A 2x2 image needs 16 bytes but has 12; zero width or height gives no pixels even when bytes are
// present.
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
  // Each underscore is doubled, so the three underscores in "a_b__c" become six.
  EXPECT_EQ(menu_label("a_b__c"), "a__b____c");
}

DbusMenu tracker_menu() {
  // The tests show the items taking ids 1, 2 and 3 in list order, with 0 as the root.
  return DbusMenu({{"show", "Show tracker", true}, {"quit", "Quit", true}, {"off", "Off", false}});
}

TEST(DbusMenu, WholeLayoutListsTheItemsInOrder) {
  // Depth -1 returns the whole tree, and an empty property list returns every property.
  auto layout = tracker_menu().layout(0, -1, {});
  ASSERT_TRUE(layout);
  EXPECT_EQ(printed(*layout),
            "(1, (0, {'children-display': <'submenu'>}, "
            "[<(1, {'label': <'Show tracker'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(2, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(3, {'label': <'Off'>, 'enabled': <false>, 'visible': <true>}, @av [])>]))");
}

// Depth 0 leaves out the children, a filter drops every property not named (the root prints an
// empty dict), and ids outside 0 to 3 give no layout.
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

// Unknown id 7 is dropped while the requested order 2, 1 is kept.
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

// Only "clicked" on the enabled items 1 and 2 chooses; the root, the disabled item 3 and unknown
// ids choose nothing.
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

// Method calls as a menu host sends them, each with its argument tuple in GVariant text form.
TEST(DbusMenu, MethodCallsGetTheirRepliesErrorsAndChoices) {
  using Chosen = std::vector<std::pair<std::string, std::uint32_t>>;
  struct Case {
    const char* method;
    const char* params;
    const char* reply;  // printed; "" for an empty reply or an error
    const char* error;  // the D-Bus error name, "" for none
    Chosen chosen;
  } cases[] = {
      {"GetLayout", "(0, 0, @as [])", "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))", "", {}},
      {"GetLayout", "(2, -1, ['label'])", "(uint32 1, (2, {'label': <'Quit'>}, @av []))", "", {}},
      {"GetLayout", "(9, -1, @as [])", "", "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"GetGroupProperties", "([3, 8], ['enabled'])", "([(3, {'enabled': <false>})],)", "", {}},
      {"GetProperty", "(1, 'label')", "(<'Show tracker'>,)", "", {}},
      {"GetProperty", "(1, 'icon-name')", "", "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"Event", "(2, 'clicked', <0>, uint32 77)", "", "", {{"quit", 77}}},
      {"Event", "(2, 'hovered', <0>, uint32 77)", "", "", {}},
      {"Event", "(3, 'clicked', <0>, uint32 77)", "", "", {}},
      {"Event", "(0, 'opened', <0>, uint32 1)", "", "", {}},
      {"Event", "(5, 'clicked', <0>, uint32 1)", "", "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"EventGroup",
       "([(1, 'clicked', <0>, uint32 5), (7, 'clicked', <''>, uint32 6), (2, 'clicked', <0>, uint32 8)],)",
       "([7],)",
       "",
       {{"show", 5}, {"quit", 8}}},
      {"AboutToShow", "(0,)", "(false,)", "", {}},
      {"AboutToShow", "(4,)", "", "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"AboutToShowGroup", "([0, 1, 6],)", "(@ai [], [6])", "", {}},
      {"Reorder", "()", "", "org.freedesktop.DBus.Error.UnknownMethod", {}},
  };
  DbusMenu menu = tracker_menu();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    GError* error = nullptr;
    GVariant* params = g_variant_parse(nullptr, c.params, nullptr, nullptr, &error);
    ASSERT_NE(params, nullptr) << error->message;
    // g_variant_parse may return a floating value; sinking it keeps it owned across call so the
    // unref after it frees it.
    g_variant_ref_sink(params);
    DbusMenuAnswer answer = menu.call(c.method, params);
    g_variant_unref(params);
    EXPECT_EQ(answer.error_name, c.error);
    // An error has both a name and a text, and a success has neither.
    EXPECT_EQ(answer.error_name.empty(), answer.error_text.empty());
    std::string reply;
    if (answer.reply) {
      gchar* text = g_variant_print(answer.reply.get(), TRUE);
      reply = text;
      g_free(text);
    }
    EXPECT_EQ(reply, c.reply);
    // For Event the chosen pair carries the last uint32 argument, 77; EventGroup replies with the
    // ids it did not know, here 7.
    EXPECT_EQ(answer.chosen, c.chosen);
  }
}

TEST(DbusMenu, ObjectProperties) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Version", "uint32 3"},
      {"TextDirection", "'ltr'"},
      {"Status", "'normal'"},
      {"IconThemePath", "@as []"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(DbusMenu::object_property(c.name), TRUE), c.value) << c.name;
}

TEST(TrayIcon, NoSessionBusIsAnError) {
  // Points the session bus at a socket path that does not exist, so connecting fails before any
  // tray is made.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tracker-test-bus", 1);
  TrayOptions options;
  options.menu = {{"quit", "Quit", true}};
  auto tray = TrayIcon::create(std::move(options));
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().text.find("session bus"), std::string::npos) << tray.error().text;
}

}  // namespace
}  // namespace tracker::shell
