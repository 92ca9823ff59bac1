# The tests of the game cache, the watcher, manual entry and the match queue include the shared test doubles
# and the synthetic cache generator by their own names.
foreach(t tracking_game_cache_test tracking_watcher_test tracking_manual_entry_test tracking_match_queue_test)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  endif()
endforeach()
