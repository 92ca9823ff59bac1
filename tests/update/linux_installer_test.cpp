/*
 * Tests the Linux self-install path: `classify_package` sorts a byte string by its leading bytes,
 * and `install_linux_package` refuses anything that is not Elf or not for this machine. Otherwise
 * it replaces the program, runs `before_start`, starts the new program with the same arguments and
 * asks `exit_process` to end the process. The `LinuxInstall` fixture builds a small shell-script
 * program in a temporary folder and counts every hook call. The installed test program writes its
 * arguments, its open descriptors and whether the clean-up file existed into the marker file.
 * Every failure must leave the program file and its folder as they were.
 */
#include "update/linux_installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "update/package_kind.h"
#include "update_test_fixtures.h"

namespace tracker {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each case pairs leading bytes with the kind they must give. A header that stops one byte short
// of its full signature stays Unknown, and so do a script and empty input.
TEST(PackageKinds, ByFirstBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, PackageKind> cases[] = {
      {"MZ\x90\x00"s, PackageKind::WindowsExe},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest"s, PackageKind::WindowsMsi},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, PackageKind::Unknown},
      {"PK\x03\x04"s, PackageKind::Zip},
      {"PK\x05\x06"s, PackageKind::Zip},
      {"PK\x07\x08"s, PackageKind::Zip},
      {"PK00PK\x03\x04"s, PackageKind::Zip},
      {"PK\x01\x02"s, PackageKind::Unknown},
      {"\x7F"
       "ELF\x02"s,
       PackageKind::Elf},
      {"\x7F"
       "EL"s,
       PackageKind::Unknown},
      {"#!/bin/sh\n"s, PackageKind::Unknown},
      {""s, PackageKind::Unknown},
  };
  // The bytes are streamed on failure, so the report names the case that failed.
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(classify_package(bytes), kind) << bytes;
}

// Sorting the names makes comparisons independent of directory order. A staging file or folder
// left in the app folder shows up as an extra name.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The loop makes 200 tries 50 ms apart, so it waits about 10 seconds. The new program runs in its
// own process and writes the marker after the install call has returned.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class LinuxInstall : public ::testing::Test {
 protected:
  // The arguments hold a space and quotes, so the marker shows whether each one arrived as a
  // single word. `before_start` writes the clean-up file, which lets the new program report that
  // it existed before it started. `exit_process` records codes instead of ending the test run.
  void SetUp() override {
    std::filesystem::create_directory(dir / "app");
    write_file(program, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    target.executable = program;
    target.args = {"--hidden", "two words", "say \"hi\""};
    target.before_start = [this] {
      ++cleanups;
      write_file(cleanup_file, "done");
    };
    target.after_failed_start = [this] { ++undone; };
    target.exit_process = [this](int code) { exit_codes.push_back(code); };
    ::setenv("TRACKER_UPDATE_TEST_MARKER", marker.c_str(), 1);
    ::setenv("TRACKER_UPDATE_TEST_CLEANUP", cleanup_file.c_str(), 1);
  }

  TempDir dir;
  std::filesystem::path program = dir / "app/solmere-tessark-tracker";
  std::filesystem::path marker = dir / "started";
  std::filesystem::path cleanup_file = dir / "cleanup";
  LinuxInstallTarget target;
  // Incremented by `before_start`, while `undone` counts `after_failed_start` calls.
  int cleanups = 0;
  int undone = 0;
  std::vector<int> exit_codes;
};

TEST_F(LinuxInstall, ReplacesTheProgramAndStartsItWithTheSameArguments) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  ASSERT_EQ(classify_package(package), PackageKind::Elf);
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the new program
  auto installed = install_linux_package(package, target);
  ::close(stray);
  ASSERT_TRUE(installed.ok()) << installed.error_text();

  // After a success the clean-up has run exactly once and exit code 0 was requested once. The
  // program holds the package bytes with mode 0755, and no staging entry is left beside it.
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(read_file(program), package);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});

  ASSERT_TRUE(wait_for_file(marker)) << "the new program did not run";
  // The line `fds=0,1,2` shows that only the standard descriptors reached the new program, so
  // `stray` was not inherited.
  EXPECT_EQ(read_file(marker),
            "cleanup-before-start=yes\nfds=0,1,2\narg=--hidden\narg=two words\narg=say \"hi\"\n");
}

TEST_F(LinuxInstall, RefusesOtherKindsAndLeavesEverythingAsItWas) {
  // Explicit lengths keep the bytes after an embedded NUL in the literal. None of these packages
  // is Elf, so each must fail with the same text before any hook or file change.
  for (std::string package : {std::string("MZ\x90\x00windows", 10), std::string("#!/bin/sh\necho hi\n"),
                              std::string("PK\x03\x04zip", 7), std::string()}) {
    auto installed = install_linux_package(package, target);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error_text(), "invalid updater binary format");
  }
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(exit_codes.empty());
  EXPECT_EQ(read_file(program), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});
}

TEST_F(LinuxInstall, AFolderThatCannotBeWrittenRemovesItsTemporaryFiles) {
  // The program path names a folder: the rename over it fails after the package was staged.
  std::filesystem::remove(program);
  std::filesystem::create_directory(program);
  write_file(program / "keep", "x");
  auto installed = install_linux_package(read_file(UPDATE_TEST_TARGET), target);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error_text().find("could not replace"), std::string::npos) << installed.error_text();
  // `before_start` must not have run, because the replacement failed first. The folder listing
  // shows that the staged package was removed again.
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The test program with its interpreter renamed to `path` (at most as long as the name it replaces).
std::string with_interpreter(const std::string& path) {
  const std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
  std::string program = read_file(UPDATE_TEST_TARGET);
  const std::size_t at = program.find(interpreter);
  EXPECT_NE(at, std::string::npos);
  EXPECT_LE(path.size(), interpreter.size());
  // When the interpreter path is missing, the failed EXPECT has already been recorded, and the
  // program comes back unchanged.
  if (at == std::string::npos) return program;
  // The new path is padded with NULs to the old length, so the file size and every later offset
  // stay the same and the path stays terminated. For example, a 17-byte path in place of the
  // 27-byte name leaves 10 NULs.
  std::string field(interpreter.size(), '\0');
  field.replace(0, path.size(), path);
  program.replace(at, field.size(), field);
  return program;
}

TEST_F(LinuxInstall, AStartThatFailsPutsTheProgramBackAndUndoesTheCleanUp) {
  // An interpreter that exists but cannot be run: every check passes, and the start itself fails.
  std::string short_dir = "/tmp/ti-XXXXXX";
  // The short template keeps the path within the interpreter name's length: 17 bytes against 27.
  // `mkdtemp` rewrites the X's in place, which is why the writable `data()` buffer is passed.
  ASSERT_NE(::mkdtemp(short_dir.data()), nullptr);
  const std::string interpreter = short_dir + "/ld";
  write_file(interpreter, "not a loader\n");
  const std::string old_program = read_file(program);
  struct stat before {};
  // The inode recorded here lets the check below show that the original file was renamed back, not
  // merely rewritten with the same bytes.
  ASSERT_EQ(::stat(program.c_str(), &before), 0);

  auto installed = install_linux_package(with_interpreter(interpreter), target);
  std::filesystem::remove_all(short_dir);

  ASSERT_FALSE(installed.ok());
  // `rfind` from position 0 returning 0 means the error text starts with that prefix.
  EXPECT_EQ(installed.error_text().rfind("could not start " + program.string() + ": ", 0), 0u)
      << installed.error_text();
  EXPECT_EQ(read_file(program), old_program);
  struct stat after {};
  ASSERT_EQ(::stat(program.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the very file that ran is back";
  // The clean-up ran once and was undone once, and no exit was requested because the new program
  // never started.
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(undone, 1);
  EXPECT_TRUE(exit_codes.empty());
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});
}

TEST_F(LinuxInstall, APackageForAnotherMachineChangesNothing) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  const std::uint16_t aarch64 = 183;
  // This overwrites the two bytes at header offset 18 with the value named `aarch64`, in host byte
  // order. The package must then be refused before any hook runs or any file changes.
  std::memcpy(package.data() + 18, &aarch64, 2);
  auto installed = install_linux_package(package, target);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error_text().find("not a program for this machine"), std::string::npos);
  EXPECT_EQ(read_file(program), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});
}

// The unlocked staging folder must go. The locked one, a symlink and a plain file carrying the
// same prefix, and unrelated entries all stay, and the symlink's target keeps its contents.
TEST(StaleUpdateFolders, OnlyFoldersNoLiveAttemptHoldsAreRemoved) {
  TempDir dir;
  const auto stale = dir / ".solmere-tessark-update-dead01";
  const auto held = dir / ".solmere-tessark-update-live01";
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(stale);
  write_file(stale / "solmere-tessark-tracker", "partial");
  std::filesystem::create_directory(held);
  std::filesystem::create_directory(elsewhere);
  write_file(elsewhere / "keep", "x");
  std::filesystem::create_directory_symlink(elsewhere, dir / ".solmere-tessark-update-link01");
  write_file(dir / ".solmere-tessark-update-file01", "a file, not a folder");
  write_file(dir / "solmere-tessark-tracker", "program");
  // A live attempt holds a lock on its folder (a lock of another open file, as another process has).
  int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  // The lock is held during the call and released only afterwards.
  remove_stale_update_folders(dir.path());
  ::close(lock);

  EXPECT_EQ(
      entries_of(dir.path()),
      (std::vector<std::string>{".solmere-tessark-update-file01", ".solmere-tessark-update-link01",
                                ".solmere-tessark-update-live01", "elsewhere", "solmere-tessark-tracker"}));
  EXPECT_EQ(read_file(elsewhere / "keep"), "x");
}

TEST(LinuxInstallTarget, ReadsTheRunningProgram) {
  auto target = current_linux_install_target();
  ASSERT_TRUE(target.ok()) << target.error_text();
  // The target is taken from the running test binary itself: its file name, as an absolute path.
  EXPECT_EQ(target->executable.filename(), "update_linux_installer_test");
  EXPECT_TRUE(target->executable.is_absolute());
}

}  // namespace
}  // namespace tracker
