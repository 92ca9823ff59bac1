/*
 * Tests two things: how app_data_folder picks the data folder from XDG_DATA_HOME, HOME and finally
 * the user database, and how create_data_folder creates folders, sets their modes and reports
 * errors. EnvVar sets each environment variable for one test and puts back what it was, so the
 * cases do not leak into one another.
 */
#include "shell/data_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace tracker::shell {
namespace {

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is read before it is changed. An empty old_ means the variable was unset, so the
  // destructor unsets it again. A variable set to "" is kept as "" and restored as "".
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

struct FolderCase {
  const char* what;
  const char* xdg_data_home;
  const char* home;
  const char* expected;
};

class AppDataFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(AppDataFolder, FollowsTheDataHomeRules) {
  const FolderCase& c = GetParam();
  EnvVar xdg("XDG_DATA_HOME", c.xdg_data_home);
  EnvVar home("HOME", c.home);
  auto folder = app_data_folder();
  ASSERT_TRUE(folder) << folder.error_text();
  EXPECT_EQ(folder->string(), c.expected);
}

// Only an absolute XDG_DATA_HOME is used. Empty, unset or relative values all fall back to HOME
// plus .local/share.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDataFolder,
    ::testing::Values(
        FolderCase{"data home set", "/data/home", "/h", "/data/home/com.solmeretessark.tracker"},
        FolderCase{"data home empty", "", "/h", "/h/.local/share/com.solmeretessark.tracker"},
        FolderCase{"data home unset", nullptr, "/h", "/h/.local/share/com.solmeretessark.tracker"},
        FolderCase{"data home relative", "rel/data", "/h", "/h/.local/share/com.solmeretessark.tracker"}),
    [](const ::testing::TestParamInfo<FolderCase>& param) {
      // gtest allows only letters, digits and underscores in parameter names, so "data home set"
      // becomes "data_home_set".
      std::string name;
      for (const char* c = param.param.what; *c != '\0'; ++c) name += *c == ' ' ? '_' : *c;
      return name;
    });

// With both variables unset, the home folder comes from the passwd entry of the current user.
TEST(AppDataFolder, WithoutHomeTheUserDatabaseNamesTheHomeFolder) {
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  EnvVar home("HOME", nullptr);
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  auto folder = app_data_folder();
  ASSERT_TRUE(folder) << folder.error_text();
  EXPECT_EQ(*folder, std::filesystem::path(user->pw_dir) / ".local/share/com.solmeretessark.tracker");
}

class CreateDataFolder : public ::testing::Test {
 protected:
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // Keeps the permission bits plus setuid, setgid and sticky. A failed stat gives 0, which fails
    // any mode check.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  testing::TempFolder folder_{"tracker-folder"};
  // Declared after folder_, so it binds to a path that is already built.
  const std::filesystem::path& root_ = folder_.path();
};

TEST_F(CreateDataFolder, MakesParentsAndAPrivateFolderWhateverTheUmask) {
  const auto folder = root_ / "a" / "b" / "com.solmeretessark.tracker";
  // With umask 0, a 0700 result shows the function sets the mode itself instead of relying on the
  // umask. The old mask is restored before any assertion can return.
  mode_t old_mask = umask(0);
  auto made = create_data_folder(folder);
  umask(old_mask);
  ASSERT_TRUE(made) << made.error_text();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

// An existing folder is not tightened to 0700, and its contents stay.
TEST_F(CreateDataFolder, AnExistingFolderIsSuccessAndKeepsItsMode) {
  const auto folder = root_ / "existing";
  std::filesystem::create_directory(folder);
  chmod(folder.c_str(), 0750);
  std::ofstream(folder / "tracker.json") << "{}";
  auto made = create_data_folder(folder);
  ASSERT_TRUE(made) << made.error_text();
  EXPECT_EQ(mode_of(folder), 0750u);
  EXPECT_TRUE(std::filesystem::exists(folder / "tracker.json"));
}

TEST_F(CreateDataFolder, AFileInItsPlaceIsAnErrorNamingIt) {
  const auto folder = root_ / "com.solmeretessark.tracker";
  std::ofstream(folder) << "x";
  auto made = create_data_folder(folder);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error_text().find(folder.string()), std::string::npos) << made.error_text();
  EXPECT_NE(made.error_text().find("not a folder"), std::string::npos) << made.error_text();

  // A path below a regular file also fails, and the error names the file that is in the way.
  auto below = create_data_folder(folder / "child");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error_text().find(folder.string()), std::string::npos) << below.error_text();
}

}  // namespace
}  // namespace tracker::shell
