# The page's status round trip in the real window shell (bench/shell): a desktop program, not a Google Benchmark.
if(NOT TRACKER_CORE_ONLY)
  tracker_embed_pages(OUTPUT roundtrip_pages FOLDER ${CMAKE_SOURCE_DIR}/bench/shell/pages
                      FUNCTION bench::roundtrip_page_files)
  add_executable(bench_status_roundtrip ${CMAKE_SOURCE_DIR}/bench/shell/status_roundtrip.cpp ${roundtrip_pages})
  target_link_libraries(bench_status_roundtrip PRIVATE tracker_main)
endif()
