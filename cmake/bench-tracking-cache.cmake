# The game cache benchmark builds its caches with the synthetic cache generator of the test support.
if(TARGET bench_game_cache_bench)
  target_include_directories(bench_game_cache_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
endif()
