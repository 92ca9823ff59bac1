# The save benchmark keeps its token in the in-memory credential store of the test support.
if(TARGET bench_save_bench)
  target_include_directories(bench_save_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
endif()
