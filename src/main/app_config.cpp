/*
 * Assembles the program's fixed configuration. build_app_config fills in the shell settings and
 * the single main window. It adds the updater settings, which updater_settings builds from the
 * embedded endpoint and key file, then the icons and the package description, and returns the
 * whole value.
 */
#include "main/app_config.h"

#include "shell/icon_image.h"
#include "update/minisign.h"

namespace tracker {

json::Value updater_settings(std::string_view endpoint, std::span<const std::uint8_t> public_key_file) {
  json::Value updater = json::Value::object();
  updater["endpoints"] = json::Value::array({std::string(endpoint)});
  updater["pubkey"] =
      encode_base64({reinterpret_cast<const char*>(public_key_file.data()), public_key_file.size()});
  updater["windows"] = {{"installMode", "passive"}};
  return updater;
}

AppConfig build_app_config(shell::PageFileTable page_files) {
  AppConfig config;
  shell::ShellConfig& s = config.shell;
  s.product_name = kProductName;
  s.version = kVersion;
  s.identifier = kAppIdentifier;

  shell::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = kProductName;
  main.width = 380;
  main.height = 560;
  main.min_width = 340;
  main.min_height = 420;
  main.centered = false;
  main.visible = true;
  main.resizable = true;
  main.focus = true;
  main.background = kPageBackground;
  s.windows.push_back(std::move(main));

  s.security_policy = std::string(kSecurityPolicy);
  config.page_source_folder = "../ui";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  s.plugin_settings = json::Value::object();
  s.plugin_settings["updater"] = updater_settings(embedded_update_endpoint(), embedded_update_public_key());
  s.page_files = std::move(page_files);

  // An icon file that yields nothing at kLargeIconSize leaves the default icon unset rather than
  // failing the build.
  if (auto icon = shell::load_icon_from_ico(embedded_icon_file(), kLargeIconSize)) {
    s.default_window_icon = std::move(*icon);
  }
  // PNGs keep their embedded order; one that does not load is skipped, so window_icons may hold
  // fewer entries than were embedded.
  for (auto png : embedded_icon_images()) {
    if (auto image = shell::load_icon_png(png)) s.window_icons.push_back(std::move(*image));
  }

  config.package.name = kProductName;
  config.package.version = {kVersionMajor, kVersionMinor, kVersionPatch};
  config.package.description = "Logs Solmere TCG matches for Solmere Tessark";
  config.package.package_name = kProgramName;
  s.global_script_interface = true;
  return config;
}

}  // namespace tracker
