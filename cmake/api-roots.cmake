# Compiles Debian's Mozilla root bundle into tracker_api, so the HTTP client trusts exactly the roots that were
# current when the program was built and never reads the system's certificate files at run time.
#
# Included by src/api/CMakeLists.txt; also runs itself in script mode (cmake -P) to write the generated source.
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

set(TRACKER_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM bundle compiled in as the trusted roots")
if(NOT EXISTS ${TRACKER_ROOTS_BUNDLE})
  message(FATAL_ERROR "${TRACKER_ROOTS_BUNDLE} is missing: install the package ca-certificates")
endif()
set(roots_source ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots.cpp)
add_custom_command(
  OUTPUT ${roots_source}
  COMMAND ${CMAKE_COMMAND} -DROOTS_IN=${TRACKER_ROOTS_BUNDLE} -DROOTS_OUT=${roots_source}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TRACKER_ROOTS_BUNDLE} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the trusted root certificates"
  VERBATIM)
target_sources(tracker_api PRIVATE ${roots_source})
