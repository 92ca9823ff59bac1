# Build-time parts of the configuration: the page files of ui/, the update public key and the icon file.
set(TRACKER_UPDATE_PUBKEY_FILE ${CMAKE_SOURCE_DIR}/packaging/minisign.pub
    CACHE FILEPATH "Minisign public-key file (two lines) that verifies update packages")
set(TRACKER_ICON_FILE ${CMAKE_SOURCE_DIR}/icons/icon.ico CACHE FILEPATH "Icon file of the default window icon")

tracker_embed_pages(OUTPUT tracker_ui_pages FOLDER ${CMAKE_SOURCE_DIR}/ui FUNCTION tracker::embedded_page_files)

function(tracker_embed_bytes out_file function input)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT ${out_file} CONTENT
"// Made by the build from ${input}; do not edit.
#include <cstdint>
#include <span>
namespace {
const std::uint8_t kBytes[] = {${bytes}};
}
namespace tracker {
std::span<const std::uint8_t> ${function}() { return kBytes; }
}
" @ONLY)
endfunction()
tracker_embed_bytes(${CMAKE_BINARY_DIR}/generated/icon_file.cpp embedded_icon_file ${TRACKER_ICON_FILE})
target_sources(tracker_main PRIVATE ${tracker_ui_pages} ${CMAKE_BINARY_DIR}/generated/icon_file.cpp)

# The update identity (the public key that verifies packages and the manifest address) of one program: the
# shipped program gets the one below; a program built for tests lists its own identity file among its sources,
# and that object file takes the place of this library's.
function(tracker_update_identity out_file pubkey_file endpoint_expression)
  get_filename_component(name ${out_file} NAME_WE)
  tracker_embed_bytes(${out_file}.key.cpp embedded_update_public_key ${pubkey_file})
  file(READ ${out_file}.key.cpp key_source)
  file(CONFIGURE OUTPUT ${out_file} CONTENT
"${key_source}#include \"main/app_config.h\"
namespace tracker {
std::string_view embedded_update_endpoint() { return ${endpoint_expression}; }
}
" @ONLY)
endfunction()
tracker_update_identity(${CMAKE_BINARY_DIR}/generated/update_identity.cpp ${TRACKER_UPDATE_PUBKEY_FILE}
                        "kUpdateEndpoint")
add_library(tracker_update_identity STATIC ${CMAKE_BINARY_DIR}/generated/update_identity.cpp)
target_link_libraries(tracker_main PUBLIC tracker_update_identity)

# The application icon in every size the window and the tray offer: icons/<N>x<N>.png.
set(TRACKER_ICON_SIZES 16 22 24 32 48 64 128 256)
function(tracker_embed_icon_sizes out_file)
  set(arrays "")
  set(entries "")
  foreach(size ${TRACKER_ICON_SIZES})
    set(input ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    file(READ ${input} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const std::uint8_t kIcon${size}[] = {${bytes}};\n")
    string(APPEND entries "      std::span<const std::uint8_t>(kIcon${size}),\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out_file} CONTENT
"// Made by the build from icons/<N>x<N>.png; do not edit.
#include <cstdint>
#include <span>
#include <vector>
namespace {
${arrays}}
namespace tracker {
std::vector<std::span<const std::uint8_t>> embedded_icon_images() {
  return {
${entries}  };
}
}
" @ONLY)
endfunction()
tracker_embed_icon_sizes(${CMAKE_BINARY_DIR}/generated/icon_sizes.cpp)
target_sources(tracker_main PRIVATE ${CMAKE_BINARY_DIR}/generated/icon_sizes.cpp)
