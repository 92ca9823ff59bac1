# The installer kind names this build's package in the update manifest's platform keys
# ("linux-<arch>-<kind>", then "linux-<arch>"); it is fixed when the program is packaged.
set(TRACKER_UPDATE_INSTALLER_KIND "elf" CACHE STRING "Installer kind in the update platform keys")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/update/updater.cpp TARGET_DIRECTORY tracker_update
  PROPERTIES COMPILE_DEFINITIONS "TRACKER_UPDATE_INSTALLER_KIND=\"${TRACKER_UPDATE_INSTALLER_KIND}\"")
