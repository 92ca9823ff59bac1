# Turning files into C++ sources that the program carries.

# tracker_embed_pages(OUTPUT <var> FOLDER <dir> FUNCTION <qualified name>)
# Sets <var> to a generated source defining `const tracker::shell::PageFileTable& <name>()`, made by the
# tracker_embed_pages tool (src/shell/tools). It is made again whenever a file of the folder changes, appears
# or goes.
function(tracker_embed_pages)
  cmake_parse_arguments(E "" "OUTPUT;FOLDER;FUNCTION" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${E_FUNCTION}" stem)
  set(out ${CMAKE_BINARY_DIR}/generated/pages_${stem}.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_FOLDER}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tracker_embed_pages ${E_FOLDER} ${out} ${E_FUNCTION}
    DEPENDS tracker_embed_pages ${files}
    COMMENT "Embedding page files from ${E_FOLDER}"
    VERBATIM)
  set(${E_OUTPUT} ${out} PARENT_SCOPE)
endfunction()

# tracker_embed_bytes(OUTPUT <var> FILE <input> FUNCTION <name> [SOURCE <path>])
# Sets <var> to a generated source (SOURCE, else generated/<name>.cpp) defining
# `std::span<const std::uint8_t> tracker::<name>()`, the bytes of <input>. The build is configured again when
# <input> changes.
function(tracker_embed_bytes)
  cmake_parse_arguments(E "" "OUTPUT;FILE;FUNCTION;SOURCE" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${E_FUNCTION}.cpp)
  if(E_SOURCE)
    set(out ${E_SOURCE})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${E_FILE})
  file(READ ${E_FILE} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(input ${E_FILE})
  set(function ${E_FUNCTION})
  file(CONFIGURE OUTPUT ${out} CONTENT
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
  set(${E_OUTPUT} ${out} PARENT_SCOPE)
endfunction()

# tracker_update_identity(SOURCE <path> PUBKEY <file> ENDPOINT <C++ expression>)
# Writes <path>, the update identity of one program: the Minisign public key that verifies its packages
# (embedded_update_public_key()) and the address of its manifest (embedded_update_endpoint(), the expression
# in the scope of main/app_config.h). The shipped program gets the one of src/main; a program built for tests
# lists its own among its sources, and that object file takes the place of the library's.
function(tracker_update_identity)
  cmake_parse_arguments(U "" "SOURCE;PUBKEY;ENDPOINT" "" ${ARGN})
  tracker_embed_bytes(OUTPUT key_file FILE ${U_PUBKEY} FUNCTION embedded_update_public_key SOURCE ${U_SOURCE}.key.cpp)
  file(READ ${key_file} key_source)
  set(endpoint_expression "${U_ENDPOINT}")
  file(CONFIGURE OUTPUT ${U_SOURCE} CONTENT
"${key_source}#include \"main/app_config.h\"
namespace tracker {
std::string_view embedded_update_endpoint() { return ${endpoint_expression}; }
}
" @ONLY)
endfunction()

# tracker_embed_images(OUTPUT <var> FUNCTION <name> FILES <file>...)
# Sets <var> to a generated source defining `std::vector<std::span<const std::uint8_t>> tracker::<name>()`,
# the bytes of each file in the order given. The build is configured again when one of them changes.
function(tracker_embed_images)
  cmake_parse_arguments(E "" "OUTPUT;FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${E_FUNCTION}.cpp)
  set(arrays "")
  set(entries "")
  set(n 0)
  foreach(input ${E_FILES})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    file(READ ${input} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const std::uint8_t kImage${n}[] = {${bytes}};\n")
    string(APPEND entries "      std::span<const std::uint8_t>(kImage${n}),\n")
    math(EXPR n "${n} + 1")
  endforeach()
  set(function ${E_FUNCTION})
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Made by the build from the image files it lists; do not edit.
#include <cstdint>
#include <span>
#include <vector>
namespace {
${arrays}}
namespace tracker {
std::vector<std::span<const std::uint8_t>> ${function}() {
  return {
${entries}  };
}
}
" @ONLY)
  set(${E_OUTPUT} ${out} PARENT_SCOPE)
endfunction()
