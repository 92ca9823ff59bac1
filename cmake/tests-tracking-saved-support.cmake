# The tests of tracker.json and the status line include the shared test doubles by their own name.
foreach(t tracking_saved_load_test tracking_saved_write_test tracking_saved_concurrency_test
          tracking_saved_kill_test tracking_status_test)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  endif()
endforeach()
