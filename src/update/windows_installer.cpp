/*
 * Builds the command-line strings that start Windows installers, and checks ZIP entry names before
 * an installer is picked from an archive. quote_windows_argument is the one quoting rule:
 * nsis_parameters and join_quoted pass each program argument through it, and msi_parameters then
 * doubles every quotation mark so the result fits inside a quoted property value.
 * is_safe_zip_entry_name splits a name at forward slashes and checks each segment with
 * is_safe_segment and is_device_name. find_zip_installer uses that check before it matches an
 * extension. Everything is pure string work with no shared state.
 */
#include "update/windows_installer.h"

#include <array>

namespace tracker {
namespace {

char lower(char c) {
  // Lowers ASCII letters only; bytes of multibyte UTF-8 sequences pass through unchanged, which
  // the superscript check in is_device_name relies on.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Windows opens a device, not a file, for these names, whatever extension follows them.
bool is_device_name(std::string_view segment) {
  // Only the text before the first dot counts, so "nul.txt" and "con.tar.gz" give "nul" and "con";
  // with no dot, find returns npos and the whole segment is kept. Trailing blanks are then
  // dropped, so "aux .log" matches too.
  std::string stem = lower_text(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto name : kPlain) {
    if (stem == name) return true;
  }
  // Four characters, a com or lpt prefix and one ASCII digit: "com7" matches, while "com10" has
  // five characters and does not.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return true;
  }
  // COM and LPT with a superscript one, two or three (U+00B9, U+00B2, U+00B3 in UTF-8).
  if (stem.size() == 5 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] == '\xC2' &&
      (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3')) {
    return true;
  }
  return false;
}

bool is_safe_segment(std::string_view segment) {
  // Empty segments come from names such as "a//b"; "." and ".." would stay in place or climb out
  // of the folder.
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  return !is_device_name(segment);
}

// Quotes each argument and separates them with single blanks, with no leading blank; an empty
// vector gives "".
std::string join_quoted(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_windows_argument(a);
  }
  return out;
}

}  // namespace

std::string quote_windows_argument(std::string_view arg) {
  // Returned bare only when non-empty and free of blank, tab, newline, vertical tab and quotation
  // mark; an empty argument becomes "" so it still counts as one argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Each pass takes one run of backslashes and then the next character. For a\"b: 'a' is copied,
  // the single backslash before the quotation mark becomes three, then the quotation mark and 'b'
  // follow, giving "a\\\"b".
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');  // the closing quotation mark follows
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes that are not followed by a quotation mark are literal to the parser, so they
      // are copied as they are.
      out.append(backslashes, '\\');
    }
    out += arg[i];
  }
  out += '"';
  return out;
}

std::string nsis_parameters(const std::vector<std::string>& program_args) {
  // The flags are fixed; with no program arguments the string ends at /ARGS.
  std::string out = "/P /UPDATE /R /ARGS";
  for (const auto& a : program_args) {
    out += ' ';
    out += quote_windows_argument(a);
  }
  return out;
}

std::string msiexec_path(const std::optional<std::string>& system_root) {
  // A missing value and an empty one both lead to the bare name. Trailing separators are stripped
  // first, so "C:\Windows\" gives "C:\Windows\System32\msiexec.exe", and a root made only of
  // slashes also falls back to the bare name.
  std::string root = system_root.value_or("");
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  if (root.empty()) return "msiexec.exe";
  return root + "\\System32\\msiexec.exe";
}

std::string msi_parameters(const std::string& package_path, const std::vector<std::string>& program_args) {
  std::string value;
  // The doubling runs over text that is already quoted. For the argument a b, join_quoted gives "a
  // b", which is doubled to ""a b"", so the result is LAUNCHAPPARGS="""a b""".
  for (char c : join_quoted(program_args)) {
    if (c == '"') value += '"';
    value += c;
  }
  return "/i " + quote_windows_argument(package_path) + " /passive /promptrestart AUTOLAUNCHAPP=True " +
         "LAUNCHAPPARGS=\"" + value + "\"";
}

bool is_safe_zip_entry_name(std::string_view name) {
  // A leading slash would make the path absolute.
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses NUL, every other control byte and DEL; bytes from 0x80 up pass, so UTF-8 names are
    // allowed.
    if (byte < 0x20 || byte == 0x7F) return false;
    // With backslash and colon refused here, the segment walk below only has to split at '/'.
    if (std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos) return false;
  }
  std::string_view rest = name;
  // Only one trailing slash is removed, so "a//" leaves "a/", whose empty last segment is refused.
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder entry
  while (true) {
    std::size_t slash = rest.find('/');
    // For the last segment find returns npos, and substr then takes the rest. "dir/setup.exe"
    // checks "dir", then "setup.exe", and returns true.
    if (!is_safe_segment(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> find_zip_installer(const std::vector<std::string>& entry_names) {
  for (const auto& name : entry_names) {
    // The size check keeps the four-character substr in range. Folder entries and unsafe names are
    // skipped rather than ending the search.
    if (name.size() < 4 || name.back() == '/' || !is_safe_zip_entry_name(name)) continue;
    // Only the last four characters are lowered, so "Setup.EXE" matches.
    std::string ext = lower_text(std::string_view(name).substr(name.size() - 4));
    if (ext == ".exe" || ext == ".msi") return name;
  }
  return std::nullopt;
}

}  // namespace tracker
