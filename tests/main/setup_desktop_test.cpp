// setup's failure paths on a real desktop session, in process: what ends start-up, and what it leaves behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "main/setup.h"
#include "shell/application.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "temp_folder.h"
#include "tracking/app.h"

namespace tracker {
namespace {

namespace fs = std::filesystem;

// A minimal shell configuration; with icon set it gets a 4×4 image of 4-byte pixels, 64 bytes of
// 0x80, as the default window icon.
shell::ShellConfig config_with_icon(bool icon) {
  shell::ShellConfig config;
  config.product_name = "Solmere Tessark Tracker";
  config.version = "0.1.4";
  config.identifier = "com.solmeretessark.tracker";
  if (icon) config.default_window_icon = shell::IconImage{std::vector<std::uint8_t>(4 * 4 * 4, 0x80), 4, 4};
  return config;
}

class SetupDesktop : public ::testing::Test {
 protected:
  // Data and profile folders point into a temporary folder, so setup writes only there.
  void SetUp() override {
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    setenv("USERPROFILE", (root_ / "profile").c_str(), 1);
    // Keeps any update check on this machine: its client honours the proxy settings.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
  }

  // The data folder setup expects under the redirected data home.
  fs::path folder() const { return root_ / "com.solmeretessark.tracker"; }

  testing::TempFolder folder_{"tracker-setup"};
  const fs::path& root_ = folder_.path();
};

// A plain file is written where the data folder belongs before setup runs.
TEST_F(SetupDesktop, AFileWhereTheDataFolderBelongsFailsBeforeAnythingIsMade) {
  { std::ofstream(folder()) << "not a folder"; }
  auto app = shell::Application::build(config_with_icon(true));
  ASSERT_TRUE(app) << app.error_text();

  auto done = setup(**app);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error_text().empty());
  // setup fails with a message, registers none of App, the tray icon or the global shortcuts, and
  // leaves the file in place.
  EXPECT_EQ((*app)->state<App>(), nullptr);
  EXPECT_EQ((*app)->state<shell::TrayIcon>(), nullptr);
  EXPECT_EQ((*app)->state<shell::GlobalShortcuts>(), nullptr);
  EXPECT_TRUE(fs::is_regular_file(folder()));
}

TEST_F(SetupDesktop, NoDefaultWindowIconIsFatal) {
  // The threadsafe style re-runs the test binary for the death test instead of only forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Building without a default window icon and calling setup must end the process with a message
  // naming the default window icon.
  EXPECT_DEATH(
      {
        auto app = shell::Application::build(config_with_icon(false));
        if (app) (void)setup(**app);
      },
      "default window icon");
}

}  // namespace
}  // namespace tracker
