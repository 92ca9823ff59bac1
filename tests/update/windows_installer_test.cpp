#include "update/windows_installer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracker {
namespace {

// The documented rules by which CommandLineToArgvW and the C runtime split a command line, as a reference for
// the quoting: 2n backslashes and a quotation mark give n backslashes and toggle quoting; 2n+1 give n and a
// literal quotation mark; other backslashes are literal; blanks and tabs outside quotes separate arguments.
std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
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
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
}

// How Windows Installer reads its command line: blank-separated tokens; inside quotation marks a doubled one
// is a literal quotation mark.
std::vector<std::string> split_msiexec_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string token;
    bool quoted = false;
    while (i < line.size() && (quoted || line[i] != ' ')) {
      if (line[i] == '"') {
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
    std::string params = nsis_parameters(args);
    std::vector<std::string> expected = {"/P", "/UPDATE", "/R", "/ARGS"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split_windows_command_line(params), expected) << params;
  }
  EXPECT_EQ(nsis_parameters({}), "/P /UPDATE /R /ARGS");
}

TEST(WindowsQuoting, MsiArgumentsCannotAddProperties) {
  const std::string package = "C:\\Users\\me\\AppData\\Local\\Temp\\tracker-update\\tracker.msi";
  for (const auto& args : kHostileArgs) {
    std::string params = msi_parameters(package, args);
    auto tokens = split_msiexec_command_line(params);
    ASSERT_EQ(tokens.size(), 6u) << params;
    EXPECT_EQ(tokens[0], "/i");
    EXPECT_EQ(tokens[1], package);
    EXPECT_EQ(tokens[2], "/passive");
    EXPECT_EQ(tokens[3], "/promptrestart");
    EXPECT_EQ(tokens[4], "AUTOLAUNCHAPP=True");
    ASSERT_EQ(tokens[5].rfind("LAUNCHAPPARGS=", 0), 0u) << tokens[5];
    // The program started with the property's value as its command line gets its arguments back.
    EXPECT_EQ(split_windows_command_line(tokens[5].substr(14)), args) << params;
  }
  EXPECT_EQ(msi_parameters("C:\\t\\a.msi", {"--x", "a b"}),
            "/i C:\\t\\a.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--x \"\"a b\"\"\"");
}

TEST(WindowsInstaller, MsiexecPath) {
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows\\")), "C:\\Windows\\System32\\msiexec.exe");
  // An empty SYSTEMROOT names no folder: it must not turn into the root of the current drive.
  EXPECT_EQ(msiexec_path(std::string("")), "msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("\\")), "msiexec.exe");
}

TEST(ZipEntries, NamesMustStayInsideTheFolder) {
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
      // Names Windows reads otherwise: devices, trailing dots and blanks, reserved characters.
      {"CON", false},
      {"con.txt", false},
      {"bin/NUL", false},
      {"Com1.exe", false},
      {"lpt9", false},
      {"COM\xC2\xB9", false},
      {"CONSOLE.exe", true},
      {"com10.exe", true},
      {"x.exe.", false},
      {"x.exe ", false},
      {"bin./x.exe", false},
      {"a:b", false},
      {"what?.exe", false},
      {"a<b>.exe", false},
      {"pipe|.exe", false},
      {"star*.exe", false},
      {"quote\".exe", false},
      {"tab\there.exe", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_zip_entry_name(name), safe) << name;
}

TEST(ZipEntries, FirstInstallerInArchiveOrder) {
  EXPECT_EQ(find_zip_installer({"readme.txt", "bin/", "bin/Setup.EXE", "other.msi"}), "bin/Setup.EXE");
  EXPECT_EQ(find_zip_installer({"a.msi", "b.exe"}), "a.msi");
  EXPECT_EQ(find_zip_installer({"readme.txt", "exe", "folder.exe/"}), std::nullopt);
  // An entry that would land outside the folder, or on a device, is never the installer.
  EXPECT_EQ(find_zip_installer({"../../evil.exe", "/abs.exe", "CON.exe", "x.exe.", "inside/setup.exe"}),
            "inside/setup.exe");
  EXPECT_EQ(find_zip_installer({"../../evil.exe"}), std::nullopt);
}

}  // namespace
}  // namespace tracker
