# The game cache memory benchmark builds its caches with the synthetic cache generator of the test support.
if(TARGET bench_game_cache_memory_bench)
  target_include_directories(bench_game_cache_memory_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
endif()
