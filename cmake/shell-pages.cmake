# The page embedding tool, and tracker_embed_pages() to turn a folder of page files into a C++ source.
pkg_check_modules(EMBED_DEPS REQUIRED IMPORTED_TARGET libbrotlienc libcrypto)
add_executable(tracker_embed_pages ${CMAKE_SOURCE_DIR}/src/shell/tools/embed_pages.cpp)
target_link_libraries(tracker_embed_pages PRIVATE PkgConfig::EMBED_DEPS)

# tracker_embed_pages(OUTPUT <var> FOLDER <dir> FUNCTION <qualified name>)
# Sets <var> to a generated source defining `const tracker::shell::PageFileTable& <name>()`. It is made again
# whenever a file of the folder changes, appears or goes.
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
