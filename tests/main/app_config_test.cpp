/*
 * Checks the configuration build_app_config produces for the desktop shell: window size and flags,
 * security policy, package details, icons, updater plugin settings and the page files passed in.
 * Two tests read files the build names through UPDATE_PUBKEY_FILE and PAGE_STYLE_FILE. This
 * compares the config with those sources rather than with copied values, so an edit to either file
 * that is not carried into the config fails here.
 */
#include "main/app_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using tracker::build_app_config;

// Reads the whole file in binary mode so line endings compare unchanged. A file that cannot be
// opened yields an empty string, which then fails the comparison.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AppConfig, NamesWindowAndPolicy) {
  // An empty page-file set is enough for fields that do not depend on the page.
  auto config = build_app_config({});
  const auto& s = config.shell;
  EXPECT_EQ(s.product_name, "Solmere Tessark Tracker");
  EXPECT_EQ(s.version, "0.1.4");
  EXPECT_EQ(s.identifier, "com.solmeretessark.tracker");
  ASSERT_TRUE(s.security_policy);
  EXPECT_EQ(*s.security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(s.security_policy->size(), 74u);
  ASSERT_EQ(s.windows.size(), 1u);
  const auto& w = s.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Solmere Tessark Tracker");
  EXPECT_EQ(w.width, 380);
  EXPECT_EQ(w.height, 560);
  EXPECT_EQ(w.min_width, 340);
  EXPECT_EQ(w.min_height, 420);
  // Both maximum sizes are optional, and neither is set.
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(s.global_script_interface);
  EXPECT_EQ(config.package.package_name, "solmere-tessark-tracker");
  EXPECT_EQ(config.package.description, "Logs Solmere TCG matches for Solmere Tessark");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST(AppConfig, PluginSettingsHoldExactlyTheUpdater) {
  auto config = build_app_config({});
  const std::string key_file = file_text(UPDATE_PUBKEY_FILE);
  const auto& settings = config.shell.plugin_settings;
  ASSERT_EQ(settings.size(), 1u);
  const auto& updater = settings.at("updater");
  // The key is read from the tree first and spliced into the expected dump. That way the other
  // members, their order and the layout are checked without repeating the key text.
  const auto pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(updater.dump(),
            R"({"endpoints":["https://solmeretessark.com/download/tracker-latest.json"],"pubkey":")" +
                pubkey + R"(","windows":{"installMode":"passive"}})");
  EXPECT_EQ(pubkey.size(), 152u);
  // The Base64 text decodes to the two-line key file the build embedded.
  std::string decoded(pubkey.size(), '\0');
  std::size_t length = 0;
  // With no end pointer, libsodium returns 0 only if the whole text is valid Base64 in the
  // original alphabet.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), pubkey.data(),
                              pubkey.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(length);
  EXPECT_EQ(decoded, key_file);
  // rfind at position 0 serves as a starts-with test.
  EXPECT_EQ(decoded.rfind("untrusted comment: minisign public key ", 0), 0u);
  // Exactly two newlines are expected: one after the comment line and one after the key line.
  EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 2);
}

TEST(AppConfig, DefaultWindowIconIsThe32PixelImageOfTheIconFile) {
  auto config = build_app_config({});
  ASSERT_TRUE(config.shell.default_window_icon);
  EXPECT_EQ(config.shell.default_window_icon->width, 32u);
  EXPECT_EQ(config.shell.default_window_icon->height, 32u);
  // Pixels are stored as RGBA, four bytes each, so 32 × 32 × 4 = 4096 bytes.
  EXPECT_EQ(config.shell.default_window_icon->rgba.size(), 32u * 32u * 4u);
}

// The window paints the page's own background before the first frame; a colour changed in the style sheet
// alone would flash the old one at every start.
TEST(AppConfig, TheWindowBackgroundIsThePageBackground) {
  auto config = build_app_config({});
  ASSERT_TRUE(config.shell.windows.at(0).background);
  const std::string css = file_text(PAGE_STYLE_FILE);
  // Takes the first '#' after --bg: and reads six hex digits as one integer. For example,
  // "#1a2b3c" gives 0x1a2b3c, which must equal the window's background value.
  const auto at = css.find("--bg:");
  ASSERT_NE(at, std::string::npos) << "ui/style.css names no --bg";
  const auto hash = css.find('#', at);
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(std::stoul(css.substr(hash + 1, 6), nullptr, 16), *config.shell.windows.at(0).background);
}

TEST(AppConfig, WindowIconsComeInEverySizeAPanelDraws) {
  auto config = build_app_config({});
  std::vector<std::uint32_t> sizes;
  for (const auto& icon : config.shell.window_icons) {
    EXPECT_EQ(icon.width, icon.height);
    // Each icon is square, with four bytes per pixel.
    EXPECT_EQ(icon.rgba.size(), std::size_t{4} * icon.width * icon.height);
    sizes.push_back(icon.width);
  }
  // The sizes must appear in this ascending order, not just be present.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 22, 24, 32, 48, 64, 128, 256}));
}

TEST(AppConfig, TakesThePageFilesOver) {
  const auto& pages = tracker::embedded_page_files();
  auto config = build_app_config(pages);
  // The page files are carried over as given: the same number of entries and the same script
  // hashes.
  EXPECT_EQ(config.shell.page_files.entries.size(), pages.entries.size());
  EXPECT_EQ(config.shell.page_files.script_hashes, pages.script_hashes);
  // The hash is checked only when the page set holds /main.js. In that case there must be exactly
  // one hash, of fixed length.
  if (pages.entries.count("/main.js")) {
    ASSERT_EQ(pages.script_hashes.size(), 1u);
    EXPECT_EQ(pages.script_hashes.front().size(), 53u);
  }
}

}  // namespace
