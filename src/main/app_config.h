#pragma once
// The application's configuration: every value fixed when the program is built.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/identity.h"
#include "shell/shell_config.h"

namespace tracker {

inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// Fixed at build time: it does not follow the service address override.
inline constexpr std::string_view kUpdateEndpoint = "https://solmeretessark.com/download/tracker-latest.json";
// The size at which the default window icon is taken from the icon file.
inline constexpr std::uint32_t kLargeIconSize = 32;
// The page's background (--bg of ui/style.css), painted by the window before the page's first frame.
inline constexpr std::uint32_t kPageBackground = 0x0b0420;

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  // What the window shell is started with: names, the window, the policy, the page files, the facilities'
  // settings (plugin_settings["updater"]) and the default window icon.
  shell::ShellConfig shell;
  PackageInfo package;
  std::string page_source_folder;         // where the build took the page files from
  std::vector<std::string> bundle_icons;  // the icon files shipped with the program
};

// Made at build time from the files of ui/ (raw Brotli streams and the hash of main.js).
const shell::PageFileTable& embedded_page_files();
// Made at build time: the bytes of the Minisign public-key file (two lines) that verifies update packages,
// and of icons/icon.ico.
std::span<const std::uint8_t> embedded_update_public_key();
// The update manifest's address: kUpdateEndpoint in the shipped program.
std::string_view embedded_update_endpoint();
std::span<const std::uint8_t> embedded_icon_file();
// Made at build time: the PNG files of the icon in every size the window and the tray offer, smallest first.
std::vector<std::span<const std::uint8_t>> embedded_icon_images();

// Builds the configuration around the given page files. Takes the default window icon from the embedded icon
// file; without a usable icon the value has none.
AppConfig build_app_config(shell::PageFileTable page_files);

// The updater's settings: {"endpoints": [endpoint], "pubkey": Base64 of the key file, "windows":
// {"installMode": "passive"}}.
json::Value updater_settings(std::string_view endpoint, std::span<const std::uint8_t> public_key_file);

}  // namespace tracker
