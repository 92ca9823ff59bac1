# libFuzzer target for the strict reader. The reader's sources are compiled into the target itself so that
# they carry the fuzzer's coverage instrumentation and the sanitizers.
if(TRACKER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TRACKER_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  file(GLOB fuzz_json_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/json/*.cpp)
  add_executable(fuzz_json_reader ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_json_reader.cpp ${fuzz_json_sources})
  target_compile_options(fuzz_json_reader PRIVATE -fsanitize=fuzzer,address,undefined
                                                  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_json_reader PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_json_reader PRIVATE nlohmann_json::nlohmann_json)
endif()
