# Compiling a PEM bundle of trusted root certificates into a library, so that the HTTP client trusts exactly
# the roots that were current when the program was built and never reads the system's certificate files at
# run time.
#
# tracker_embed_roots(TARGET <library> BUNDLE <pem file>)
# Adds a generated source defining tracker::api::kBuiltinRoots and kBuiltinRootsSize (api/builtin_roots.h)
# to <library>. This file also runs itself in script mode (cmake -P) to write that source.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${ROOTS_IN}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 32 bytes so the generated file stays readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  file(WRITE "${ROOTS_OUT}.tmp"
    "// Generated from ${ROOTS_IN}; do not edit.\n"
    "#include \"api/builtin_roots.h\"\n\n"
    "namespace tracker::api {\n\n"
    "const unsigned char kBuiltinRoots[] = {\n${bytes}\n0x00};\n"
    "const std::size_t kBuiltinRootsSize = ${size};\n\n"
    "}  // namespace tracker::api\n")
  file(RENAME "${ROOTS_OUT}.tmp" "${ROOTS_OUT}")
  return()
endif()

set(TRACKER_ROOTS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tracker_embed_roots)
  cmake_parse_arguments(R "" "TARGET;BUNDLE" "" ${ARGN})
  if(NOT EXISTS ${R_BUNDLE})
    message(FATAL_ERROR "${R_BUNDLE} is missing: install the package ca-certificates")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOTS_IN=${R_BUNDLE} -DROOTS_OUT=${out} -P ${TRACKER_ROOTS_SCRIPT}
    DEPENDS ${R_BUNDLE} ${TRACKER_ROOTS_SCRIPT}
    COMMENT "Embedding the trusted root certificates"
    VERBATIM)
  target_sources(${R_TARGET} PRIVATE ${out})
endfunction()
