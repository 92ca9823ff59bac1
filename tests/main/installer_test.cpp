/*
 * Tests the update installer: how arguments are quoted for NSIS and Windows Installer command
 * lines, checked by splitting the result back with the two reference splitters; which zip entry
 * names are accepted and which entry is taken as the installer; how a package is classified by its
 * first bytes; and the Linux install, which replaces the program and starts it again. The
 * LinuxInstall fixture hands install_linux_package a throwaway shell-script program, plus hooks
 * that count the cleanup call and record the exit code instead of ending the test process.
 */
#include "main/installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "update_test_fixtures.h"

namespace tracker {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The documented rules by which CommandLineToArgvW and the C runtime split a command line, as a reference for
// the quoting: 2n backslashes and a quotation mark give n backslashes and toggle quoting; 2n+1 give n and a
// literal quotation mark; other backslashes are literal; blanks and tabs outside quotes separate arguments.
std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Trailing blanks add no empty argument, and an empty or all-blank line gives an empty vector.
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    // The argument ends only at an unquoted blank or tab; quotation marks just toggle the state,
    // so a"b c"d is the single argument ab cd.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      // Backslashes are counted first because their meaning depends on whether a quotation mark
      // follows them.
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      // For example, three backslashes and a quotation mark append one backslash (3 / 2) and,
      // since 3 is odd, a literal quotation mark.
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // The next character is taken only if it still belongs to the argument; an unquoted blank
        // is left for the outer loop to end it.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // A pair of quotation marks with nothing between them yields an empty argument, so "" comes
    // back as an empty string.
    out.push_back(arg);
  }
}

// How Windows Installer reads its command line: blank-separated tokens; inside quotation marks a doubled one
// is a literal quotation mark.
std::vector<std::string> split_msiexec_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Only spaces separate tokens here; a tab stays inside the token.
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string token;
    bool quoted = false;
    while (i < line.size() && (quoted || line[i] != ' ')) {
      if (line[i] == '"') {
        // Inside quotes a doubled quotation mark is one literal mark; outside quotes each mark
        // only toggles quoting, so "" there adds nothing.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          token += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      token += line[i++];
    }
    out.push_back(token);
  }
  return out;
}

// Argument lists that would change the command line if quoted naively: none at all, embedded
// blanks and tabs, an empty argument, trailing backslashes, embedded quotes after backslash runs,
// and texts that try to close a quote and add installer switches or properties.
const std::vector<std::string> kHostileArgs[] = {
    {},
    {"--minimized"},
    {"two words", "", "tab\there"},
    {"C:\\Program Files\\Tracker\\", "C:\\plain\\"},
    {"say \"hi\"", "\\\"", "a\\\\\"b", "trailing\\"},
    {"x\" EVIL=1 \"", "\" /qn REBOOT=Force \"", "\"\"", "a\"\"b"},
};

TEST(WindowsQuoting, KnownForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
}

TEST(WindowsQuoting, NsisParametersSplitBackIntoTheSameArguments) {
  for (const auto& args : kHostileArgs) {
    // The NSIS parameters are four fixed switches followed by each argument, quoted so that the
    // Windows rules give it back unchanged.
    std::string params = nsis_parameters(args);
    std::vector<std::string> expected = {"/P", "/UPDATE", "/R", "/ARGS"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split_windows_command_line(params), expected) << params;
  }
  // With no arguments nothing follows /ARGS, not even a blank.
  EXPECT_EQ(nsis_parameters({}), "/P /UPDATE /R /ARGS");
}

TEST(WindowsQuoting, MsiArgumentsCannotAddProperties) {
  const std::string package = "C:\\Users\\me\\AppData\\Local\\Temp\\tracker-update\\tracker.msi";
  for (const auto& args : kHostileArgs) {
    // Whatever the arguments, msiexec must see exactly six tokens, so no argument can become a
    // switch or property of its own.
    std::string params = msi_parameters(package, args);
    auto tokens = split_msiexec_command_line(params);
    ASSERT_EQ(tokens.size(), 6u) << params;
    EXPECT_EQ(tokens[0], "/i");
    EXPECT_EQ(tokens[1], package);
    EXPECT_EQ(tokens[2], "/passive");
    EXPECT_EQ(tokens[3], "/promptrestart");
    EXPECT_EQ(tokens[4], "AUTOLAUNCHAPP=True");
    // rfind at position 0 checks that the token starts with the prefix; 14 is the length of
    // LAUNCHAPPARGS=.
    ASSERT_EQ(tokens[5].rfind("LAUNCHAPPARGS=", 0), 0u) << tokens[5];
    // The program started with the property's value as its command line gets its arguments back.
    EXPECT_EQ(split_windows_command_line(tokens[5].substr(14)), args) << params;
  }
  // Two layers of quoting: a b is first quoted for Windows as "a b", then the whole value is
  // wrapped in quotation marks for msiexec, which doubles each inner one.
  EXPECT_EQ(msi_parameters("C:\\t\\a.msi", {"--x", "a b"}),
            "/i C:\\t\\a.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--x \"\"a b\"\"\"");
}

TEST(WindowsInstaller, MsiexecPath) {
  // Without a Windows folder the bare name is used; otherwise System32\msiexec.exe is appended,
  // with or without a trailing separator on the folder.
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows\\")), "C:\\Windows\\System32\\msiexec.exe");
}

TEST(ZipEntries, NamesMustStayInsideTheFolder) {
  // Accepted names are relative paths of ordinary components; '.', '..', empty components, roots,
  // drive forms with either separator, a colon and an embedded NUL are refused, while a trailing
  // slash marking a folder is allowed.
  const std::pair<std::string, bool> cases[] = {
      {"setup.exe", true},
      {"bin/setup.msi", true},
      {"docs/", true},
      {"a/./b", false},
      {"./setup.exe", false},
      {"..", false},
      {"../setup.exe", false},
      {"bin/../../setup.exe", false},
      {"bin/..", false},
      {"/etc/passwd", false},
      {"//server/share/x", false},
      {"\\windows\\x.exe", false},
      {"bin\\..\\..\\x.exe", false},
      {"C:\\x.exe", false},
      {"C:x.exe", false},
      {"c:/x.exe", false},
      {"setup.exe:stream", false},
      {"a//b", false},
      {"", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_zip_entry_name(name), safe) << name;
}

TEST(ZipEntries, FirstInstallerInArchiveOrder) {
  // The first entry in archive order ending in .exe or .msi, compared without regard to case, is
  // chosen; a name that is just exe and a folder ending in .exe/ do not count.
  EXPECT_EQ(find_zip_installer({"readme.txt", "bin/", "bin/Setup.EXE", "other.msi"}), "bin/Setup.EXE");
  EXPECT_EQ(find_zip_installer({"a.msi", "b.exe"}), "a.msi");
  EXPECT_EQ(find_zip_installer({"readme.txt", "exe", "folder.exe/"}), std::nullopt);
}

TEST(PackageKinds, ByFirstBytes) {
  using namespace std::string_literals;
  // The MSI signature needs all eight bytes, so the seven-byte prefix is Unknown; three of the PK
  // markers count as zip, also after a leading PK00, but PK\x01\x02 alone does not; ELF needs all
  // four bytes of its magic.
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
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(classify_package(bytes), kind) << bytes;
}

// Sorted names of a folder's entries, used to check that no temporary file is left behind.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls up to 200 times at 50 ms, about 10 s, since the restarted program runs in its own process
// after the install returns.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class LinuxInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "app");
    write_file(program, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // Arguments with a blank and with quotation marks, which the new program must receive
    // unchanged.
    target.executable = program;
    target.args = {"--hidden", "two words", "say \"hi\""};
    // The hooks record what the install calls instead of ending the process, so cleanups and
    // exit_codes show how far it got; the environment variables set below give the started program
    // the marker and cleanup paths.
    target.before_start = [this] {
      ++cleanups;
      write_file(cleanup_file, "done");
    };
    target.exit_process = [this](int code) { exit_codes.push_back(code); };
    ::setenv("TRACKER_UPDATE_TEST_MARKER", marker.c_str(), 1);
    ::setenv("TRACKER_UPDATE_TEST_CLEANUP", cleanup_file.c_str(), 1);
  }

  TempDir dir;
  std::filesystem::path program = dir / "app/solmere-tessark-tracker";
  std::filesystem::path marker = dir / "started";
  std::filesystem::path cleanup_file = dir / "cleanup";
  LinuxInstallTarget target;
  int cleanups = 0;
  std::vector<int> exit_codes;
};

TEST_F(LinuxInstall, ReplacesTheProgramAndStartsItWithTheSameArguments) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  ASSERT_EQ(classify_package(package), PackageKind::Elf);
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the new program
  auto installed = install_linux_package(package, target);
  ::close(stray);
  ASSERT_TRUE(installed.ok()) << installed.error_text();

  // Cleanup ran once, exit was asked with code 0, and the program file now holds the package bytes
  // with mode 0755.
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(read_file(program), package);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only the program remains in its folder, so the staged file was moved over it rather than left
  // beside it.
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});

  ASSERT_TRUE(wait_for_file(marker)) << "the new program did not run";
  // The new program reports that cleanup ran before it started, that only descriptors 0, 1 and 2
  // were open, and its arguments exactly as given.
  EXPECT_EQ(read_file(marker),
            "cleanup-before-start=yes\nfds=0,1,2\narg=--hidden\narg=two words\narg=say \"hi\"\n");
}

TEST_F(LinuxInstall, RefusesOtherKindsAndLeavesEverythingAsItWas) {
  // Each is a package that is not ELF, the empty one included; explicit lengths keep the bytes
  // after an embedded NUL.
  for (std::string package : {std::string("MZ\x90\x00windows", 10), std::string("#!/bin/sh\necho hi\n"),
                              std::string("PK\x03\x04zip", 7), std::string()}) {
    auto installed = install_linux_package(package, target);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error_text(), "invalid updater binary format");
  }
  // Refusal comes before any effect: no cleanup, no exit, the old program untouched and no extra
  // file.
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
  // Staging succeeded but the replace failed: the error says so, cleanup was not called, the
  // staged file is gone and nothing was started.
  EXPECT_NE(installed.error_text().find("could not replace"), std::string::npos) << installed.error_text();
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(entries_of(dir / "app"), std::vector<std::string>{"solmere-tessark-tracker"});
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(LinuxInstallTarget, ReadsTheRunningProgram) {
  // The running program here is this test binary, read back as an absolute path.
  auto target = current_linux_install_target();
  ASSERT_TRUE(target.ok()) << target.error_text();
  EXPECT_EQ(target->executable.filename(), "main_installer_test");
  EXPECT_TRUE(target->executable.is_absolute());
}

}  // namespace
}  // namespace tracker
