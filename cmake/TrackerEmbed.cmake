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

# tracker_embed_bytes(OUTPUT <var> FILE <input> FUNCTION <name>)
# Sets <var> to a generated source defining `std::span<const std::uint8_t> tracker::<name>()`, the bytes of
# <input>. The build is configured again when <input> changes.
function(tracker_embed_bytes)
  cmake_parse_arguments(E "" "OUTPUT;FILE;FUNCTION" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${E_FUNCTION}.cpp)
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
