#pragma once
// The values the window shell is started with: the window, the page files, the page's security policy, the
// settings handed to the facilities and the default window icon. All of it is fixed when the program is
// built.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"

namespace tracker::shell {

// One image as RGBA bytes (4 a pixel, rows top to bottom, no padding between rows).
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One window the shell creates when the event loop is ready. Sizes are logical pixels.
struct WindowSpec {
  std::string label = "main";
  std::string page = "index.html";  // a path into the page-file table
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool centered = false;
  bool visible = true;
  bool resizable = true;
  bool focus = true;
  // Painted behind the page before its first frame (0xRRGGBB), so that a slow first paint shows the page's
  // own colour rather than a blank window; none: the toolkit's default.
  std::optional<std::uint32_t> background;
};

// The page files, each a raw Brotli stream (no header, no size prefix) keyed by its path with a leading "/"
// ("/index.html"), and the hash sources that every HTML page's script-src gets. The bytes live in the program
// image (made by the page embedding tool), so the table is cheap to copy.
struct PageFileTable {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> entries;
  std::vector<std::string> script_hashes;                       // e.g. "'sha256-...='"
  std::map<std::string, std::vector<std::string>> page_hashes;  // further hash sources per page path
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain application id; also the notification app name
  std::vector<WindowSpec> windows;
  // The Content-Security-Policy of HTML replies (before the script hashes are added); none: no header.
  std::optional<std::string> security_policy;
  PageFileTable page_files;
  // Settings handed to the facilities, by facility name (here only "updater").
  json::Value plugin_settings = json::Value::object();
  std::optional<IconImage> default_window_icon;
  // The same icon in further sizes (16 to 256 pixels), for the window and the tray; panels and task bars pick
  // the size they draw instead of scaling one image.
  std::vector<IconImage> window_icons;
  // When true the shell injects its script interface (window.__TRACKER__) into our own pages.
  bool global_script_interface = true;
};

}  // namespace tracker::shell
